import os
import sys

import pytest

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)


@pytest.fixture
def sdk_state():
    """Restore the SDK's registry and context after a test."""
    import tarvex_extension_sdk as sdk
    saved = (dict(sdk._registry), sdk._app_context)
    yield sdk
    sdk._registry.clear()
    sdk._registry.update(saved[0])
    sdk._app_context = saved[1]
