"""Retinal OCT layer segmentation workspace, an extension of the Tarvex host."""
