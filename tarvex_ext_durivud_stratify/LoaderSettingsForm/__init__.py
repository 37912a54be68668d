# The load-data settings dialog the workspace opens is the custom loader
# settings dialog; its form lives in this sub-package.
from ..DialogCustomLoader.retina_loader_settings import DurivuDoaderSettings as LoadDataSettings
