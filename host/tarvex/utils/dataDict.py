"""`DataDict`: a dict whose entries can also be read and written as attributes."""
from __future__ import annotations

from collections.abc import Mapping


class DataDict(dict):
    """dict with attribute access (`d.curves` is `d["curves"]`)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def copy(self):
        return type(self)(self)

    @classmethod
    def from_dict(cls, value: Mapping) -> "DataDict":
        """Convert a mapping, and every mapping nested in it, to DataDict.

        Arrays and other values are shared, not copied.
        """
        if not isinstance(value, Mapping):
            raise TypeError(f"expected a mapping, got {type(value).__name__}")
        return cls({k: cls.from_dict(v) if isinstance(v, Mapping) else v for k, v in value.items()})

    def to_dict(self) -> dict:
        return {k: v.to_dict() if isinstance(v, DataDict) else v for k, v in self.items()}
