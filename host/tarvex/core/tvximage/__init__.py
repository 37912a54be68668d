"""TvxImage result bundles."""
