"""Host utilities: file readers and writers, data processing, Qt helpers and dialogs."""
