"""Core services of the host: application context, event bus, managers."""
