"""Pieces shared by the host's image plots: pointer reports, added items, image registry."""
from __future__ import annotations

import logging
import re
from collections.abc import Callable

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import Signal
from PySide6.QtWidgets import QGraphicsItem

logger = logging.getLogger(__name__)


class WorkspaceImageRegistry:
    """Labelled getters of images a plot can hand to the host workspace.

    A getter takes no arguments and returns an array (or None when it has
    nothing to give at the moment); it is called only when the image is asked for.
    """

    def __init__(self, owner=None):
        self._owner = owner
        self._getters: dict[str, Callable[[], object]] = {}

    def register(self, label: str, getter: Callable[[], object]) -> None:
        if not isinstance(label, str) or not label:
            raise TypeError("label must be non-empty text")
        if not callable(getter):
            raise TypeError("getter must be callable")
        self._getters[label] = getter

    def unregister(self, label: str) -> None:
        self._getters.pop(label, None)

    def labels(self) -> list[str]:
        return list(self._getters)

    def __contains__(self, label) -> bool:
        return label in self._getters

    def __len__(self) -> int:
        return len(self._getters)

    def get(self, label: str):
        """The image of `label` now, as the getter returns it."""
        return self._getters[label]()

    def send_to_workspace(self, label: str, name: str | None = None) -> str:
        """Put the image of `label` into the host workspace; returns the variable name."""
        value = self.get(label)
        if value is None:
            raise ValueError(f"{label!r} has no image to send")
        manager = _workspace_manager(self._owner)
        if manager is None:
            raise RuntimeError("no host workspace is reachable from this plot")
        name = name or (re.sub(r"\W+", "_", label).strip("_") or "image")
        if name[0].isdigit():
            name = "img_" + name
        manager.update_workspace_data({name: np.asarray(value)}, source="plot")
        return name


def _workspace_manager(owner):
    """Follow `parentWindow` links until an application context offers a workspace."""
    seen = set()
    obj = getattr(owner, "parentWindow", None)
    while obj is not None and id(obj) not in seen:
        seen.add(id(obj))
        ctx = getattr(obj, "app_context", None)
        if ctx is not None:
            manager = ctx.get_component("workspace_manager")
            if manager is not None:
                return manager
        obj = getattr(obj, "parentWindow", None)
    return None


class HostPlotItem(pg.PlotItem):
    """PlotItem that reports the pointer in data coordinates.

    `sigMousePosChanged` carries [x, y] (x horizontal, y vertical, in the
    coordinates of the plotted image) while the pointer is over the view box;
    `sigHoverLeft` fires once when the pointer leaves it.
    """

    sigMousePosChanged = Signal(object)
    sigHoverLeft = Signal()

    def __init__(self, parent=None, parentWindow=None, **kargs):
        super().__init__(parent=parent, **kargs)
        self.parentWindow = parentWindow
        self.workspace_images = WorkspaceImageRegistry(self)
        self._hovering = False
        self._scene_hooked = None
        self._added: list = []        # items last given to set_added_items, in order
        self._added_by_us: list = []  # of those, the ones this plot had to add itself
        self.setFlag(QGraphicsItem.GraphicsItemFlag.ItemSendsScenePositionChanges, True)

    # ---- pointer reports
    def itemChange(self, change, value):
        ret = super().itemChange(change, value)
        if change == QGraphicsItem.GraphicsItemChange.ItemSceneHasChanged:
            self._hook_scene(self.scene())
        return ret

    def _hook_scene(self, scene):
        if self._scene_hooked is scene:
            return
        if self._scene_hooked is not None:
            try:
                self._scene_hooked.sigMouseMoved.disconnect(self._on_scene_mouse_moved)
            except (RuntimeError, TypeError):
                pass
        self._scene_hooked = scene
        if scene is not None and hasattr(scene, "sigMouseMoved"):
            scene.sigMouseMoved.connect(self._on_scene_mouse_moved)

    def _on_scene_mouse_moved(self, scene_pos):
        if self.vb is None:
            return
        if self.isVisible() and self.vb.sceneBoundingRect().contains(scene_pos):
            p = self.vb.mapSceneToView(scene_pos)
            self._hovering = True
            self.sigMousePosChanged.emit([float(p.x()), float(p.y())])
            self._pointer_moved(float(p.x()), float(p.y()))
        else:
            self._leave()

    def _pointer_moved(self, x: float, y: float) -> None:
        """Hook for subclasses."""

    def _leave(self):
        if self._hovering:
            self._hovering = False
            self.sigHoverLeft.emit()

    def hoverEvent(self, ev):
        super().hoverEvent(ev)
        if ev.exit:  # the pointer left the widget without a move outside the box
            self._leave()

    # ---- items shown under the plot's own drawings
    def set_added_items(self, items) -> None:
        """Show exactly `items` (a list or one item) as the plot's extra items.

        Items already in the plot (added with addItem) stay where they are;
        items this plot added for an earlier call and not listed now are removed.
        """
        if items is None:
            items = []
        elif not isinstance(items, (list, tuple)):
            items = [items]
        wanted = [it for it in items if it is not None]
        for it in list(self._added_by_us):
            if not any(it is w for w in wanted):
                self.removeItem(it)
                self._added_by_us.remove(it)
        for it in wanted:
            if it not in self.items:
                self.addItem(it)
                self._added_by_us.append(it)
        self._added = wanted

    def added_items(self) -> list:
        return list(self._added)

    def _clear_added(self) -> None:
        for it in self._added_by_us:
            self.removeItem(it)
        self._added_by_us = []
        self._added = []
