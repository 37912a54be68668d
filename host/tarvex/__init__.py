"""Tarvex stand-in host: the services an extension calls on the host application."""
__version__ = "0.1.0"
