"""Extension SDK of the Tarvex stand-in host.

The host registers each extension package under a key (read from the
package's extension.json) and hands the application context to the SDK
before the extension class is instantiated; `BaseExtension` picks both up.
"""
from __future__ import annotations


__all__ = ["BaseExtension", "api_method", "register_extension", "registered_key",
           "set_app_context", "get_app_context"]

_registry: dict[str, str] = {}
_app_context = None


def register_extension(package_name: str, key: str) -> None:
    """Register the key under which the host knows the given top-level package."""
    if not package_name or not key:
        raise ValueError("package name and key must be non-empty")
    _registry[package_name] = str(key)


def registered_key(package_name: str):
    return _registry.get(package_name)


def set_app_context(ctx) -> None:
    """Set the application context handed to every extension created from now on."""
    global _app_context
    _app_context = ctx


def get_app_context():
    return _app_context


def _fallback_key(author_name: str, extension_name: str) -> str:
    return f"{author_name}.{extension_name}".lower().replace(" ", "_")


class BaseExtension:
    """Base class of all extensions: supplies `id` and `app_context`."""

    def __init__(self, extension_name: str = "", author_name: str = "", **kwargs):
        self.extension_name = extension_name
        self.author_name = author_name
        package = type(self).__module__.split(".")[0]
        self.id = _registry.get(package) or _fallback_key(author_name, extension_name)
        self.app_context = _app_context

    def __repr__(self):
        return f"<{type(self).__name__} id={self.id!r}>"


def api_method(func=None, **options):
    """Mark a method as callable by the host; the function itself is returned unchanged.

    Usable bare (`@api_method`) or with options (`@api_method(name=...)`).
    """
    def mark(f):
        f.__tarvex_api__ = dict(options)
        return f

    if func is None:
        return mark
    if not callable(func):
        raise TypeError("api_method expects a callable")
    return mark(func)


