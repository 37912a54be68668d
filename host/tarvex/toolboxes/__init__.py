"""Host toolboxes."""
