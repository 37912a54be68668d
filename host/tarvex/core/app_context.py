"""Application context handed to extensions: components, event bus, root path."""
from __future__ import annotations

import logging
import os
import tempfile
from collections.abc import Mapping

logger = logging.getLogger(__name__)


class EventBus:
    """Synchronous publish/subscribe by event name."""

    def __init__(self):
        self._handlers: dict[str, list] = {}

    def subscribe(self, name: str, handler) -> None:
        if not callable(handler):
            raise TypeError("handler must be callable")
        handlers = self._handlers.setdefault(name, [])
        if handler not in handlers:
            handlers.append(handler)

    def unsubscribe(self, name: str, handler) -> None:
        handlers = self._handlers.get(name, [])
        if handler in handlers:
            handlers.remove(handler)

    def handlers(self, name: str) -> list:
        return list(self._handlers.get(name, []))

    def publish(self, name: str, payload=None) -> None:
        payload = {} if payload is None else payload
        # iterate over a copy: a handler may unsubscribe itself
        for handler in list(self._handlers.get(name, [])):
            try:
                handler(payload)
            except Exception:
                logger.exception("Handler %r of event %r failed", handler, name)


class WorkspaceManager:
    """The host's variable workspace: a live name -> value mapping."""

    def __init__(self, data: Mapping | None = None, event_bus: EventBus | None = None):
        self._data: dict = dict(data or {})
        self._event_bus = event_bus

    def get_workspace_data(self) -> dict:
        return self._data

    def update_workspace_data(self, mapping: Mapping, source: str | None = None) -> None:
        if not isinstance(mapping, Mapping):
            raise TypeError("workspace data must be a mapping")
        if mapping is self._data:
            changed = list(mapping.keys())
        else:
            changed = [k for k in mapping.keys() if k not in self._data or self._data[k] is not mapping[k]]
            self._data.update(mapping)
        if self._event_bus is not None and changed:
            self._event_bus.publish("workspace_changed", {"names": changed, "source": source})


class ThemeManager:
    def __init__(self, event_bus: EventBus, theme: str = "dark"):
        self._event_bus = event_bus
        self._theme = theme

    def get_current_theme(self) -> str:
        return self._theme

    def set_theme(self, name: str) -> None:
        self._theme = str(name)
        self._event_bus.publish("theme_changed", {"theme_id": self._theme})


class AppContext:
    """What the host passes to extensions; components are looked up by name."""

    def __init__(self, root_path: str | os.PathLike | None = None, workspace: Mapping | None = None,
                 theme: str = "dark"):
        self.root_path = os.fspath(root_path) if root_path else tempfile.gettempdir()
        self.event_bus = EventBus()
        self._components = {
            "workspace_manager": WorkspaceManager(workspace, self.event_bus),
            "theme_manager": ThemeManager(self.event_bus, theme),
        }

    def get_component(self, name: str):
        return self._components.get(name)

    def register_component(self, name: str, component) -> None:
        self._components[name] = component
