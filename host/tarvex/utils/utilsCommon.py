"""Small helpers shared by host tools and extensions."""
from __future__ import annotations

from collections.abc import Mapping

_WS_PREFIX = "ws."


class Utils:
    @staticmethod
    def get_workspace_variable(workspace: Mapping, name: str, default=None):
        """Value of variable `name` (an optional "ws." prefix is ignored), else `default`."""
        try:
            return Utils.get_var_from_ws_with_var_name(workspace, name)
        except KeyError:
            return default

    @staticmethod
    def get_var_from_ws_with_var_name(workspace_data: Mapping, var_name: str):
        """Value of a workspace variable; raises KeyError when there is none.

        Dotted names reach into nested mappings ("scan.oct").
        """
        if workspace_data is None:
            raise KeyError(var_name)
        name = str(var_name).strip()
        if name.startswith(_WS_PREFIX):
            name = name[len(_WS_PREFIX):]
        if name in workspace_data:
            return workspace_data[name]
        value = workspace_data
        for part in name.split("."):
            if not isinstance(value, Mapping) or part not in value:
                raise KeyError(var_name)
            value = value[part]
        return value


def discard_file(path) -> None:
    """Removes a temporary that a failed write leaves behind; one that is
    already gone is fine."""
    import os

    try:
        os.remove(path)
    except OSError:
        pass
