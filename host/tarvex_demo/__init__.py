"""Demo material of the stand-in host: a synthetic OCT scan with known layer
boundaries (`oct_sample`) and a hand-made stand-in layer model for such scans
(`layer_model`). Neither is clinical: the model knows only these scans."""
