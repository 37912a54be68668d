"""The host's Python code editor support."""
