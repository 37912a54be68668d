import logging

import pytest

from tarvex.core.app_context import AppContext


def _extension_class(sdk, module):
    cls = type("Ext", (sdk.BaseExtension,), {
        "__module__": module,
        "__init__": lambda self: sdk.BaseExtension.__init__(self, extension_name="Retinal Stratify",
                                                              author_name="TarvexTeam"),
    })
    return cls


@pytest.mark.parametrize("module, registered, expected", [
    ("somepkg.PluginEntry", {"somepkg": "tarvexteam.retinalstratify"}, "tarvexteam.retinalstratify"),
    ("somepkg.PluginEntry", {"otherpkg": "x.y"}, "tarvexteam.retinal_stratify"),
    ("somepkg", {}, "tarvexteam.retinal_stratify"),
])
def test_base_extension_id(sdk_state, module, registered, expected):
    sdk = sdk_state
    for pkg, key in registered.items():
        sdk.register_extension(pkg, key)
    assert _extension_class(sdk, module)().id == expected


def test_base_extension_app_context(sdk_state):
    sdk = sdk_state
    sdk.set_app_context(None)
    assert _extension_class(sdk, "p.m")().app_context is None
    ctx = AppContext()
    sdk.set_app_context(ctx)
    assert _extension_class(sdk, "p.m")().app_context is ctx


def test_api_method_returns_function_unchanged():
    from tarvex_extension_sdk import api_method

    def f(x):
        return x + 1
    assert api_method(f) is f and f(1) == 2 and hasattr(f, "__tarvex_api__")

    def g():
        return 0
    assert api_method(name="g")(g) is g


def test_context_components(tmp_path):
    ctx = AppContext(root_path=tmp_path, workspace={"a": 1}, theme="light")
    assert ctx and ctx.root_path == str(tmp_path)
    assert ctx.get_component("nope") is None
    wm, tm = ctx.get_component("workspace_manager"), ctx.get_component("theme_manager")
    assert wm and tm and tm.get_current_theme() == "light"
    assert AppContext().get_component("theme_manager").get_current_theme() == "dark"

    live = wm.get_workspace_data()
    wm.update_workspace_data({"b": 2}, source="Stratify")
    assert live == {"a": 1, "b": 2} and wm.get_workspace_data() is live
    live["c"] = 3  # callers hand back the live mapping with one entry added
    wm.update_workspace_data(live, source="Stratify")
    assert wm.get_workspace_data() == {"a": 1, "b": 2, "c": 3}
    with pytest.raises(TypeError):
        wm.update_workspace_data([("d", 4)])


def test_theme_change_reaches_subscribers_despite_failing_handler(caplog):
    ctx = AppContext()
    seen = []

    def bad(payload):
        raise RuntimeError("boom")

    ctx.event_bus.subscribe("theme_changed", bad)
    ctx.event_bus.subscribe("theme_changed", seen.append)
    with caplog.at_level(logging.ERROR):
        ctx.get_component("theme_manager").set_theme("light")
    assert seen == [{"theme_id": "light"}]
    assert "boom" in caplog.text
    assert ctx.get_component("theme_manager").get_current_theme() == "light"

    ctx.event_bus.unsubscribe("theme_changed", seen.append)
    ctx.event_bus.unsubscribe("theme_changed", seen.append)  # twice is harmless
    ctx.event_bus.publish("theme_changed", {"theme_id": "dark"})
    ctx.event_bus.publish("other")
    assert seen == [{"theme_id": "light"}]


def test_handler_may_unsubscribe_itself():
    ctx = AppContext()
    calls = []

    def once(payload):
        calls.append(payload)
        ctx.event_bus.unsubscribe("e", once)

    ctx.event_bus.subscribe("e", once)
    ctx.event_bus.subscribe("e", calls.append)
    ctx.event_bus.publish("e", {"n": 1})
    ctx.event_bus.publish("e", {"n": 2})
    assert calls == [{"n": 1}, {"n": 1}, {"n": 2}]
