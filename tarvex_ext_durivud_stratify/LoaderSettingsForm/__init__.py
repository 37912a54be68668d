# The load-data settings dialog is the host's own; this package lends it its form.
from tarvex.utils.loaderSettingsForm import LoadDataSettings
