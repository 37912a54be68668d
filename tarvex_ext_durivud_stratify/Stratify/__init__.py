from .Stratify import Stratify
