"""ONNX Runtime provider: execution devices and session creation."""
from __future__ import annotations

import logging
import os

import onnxruntime as ort

logger = logging.getLogger(__name__)

CPU = "CPUExecutionProvider"

# providers that run on a local device, with the label shown to users
_DEVICE_PROVIDERS = {
    "CUDAExecutionProvider": "CUDA",
    "TensorrtExecutionProvider": "TensorRT",
    "ROCMExecutionProvider": "ROCm",
    "MIGraphXExecutionProvider": "MIGraphX",
    "DmlExecutionProvider": "DirectML",
    "CoreMLExecutionProvider": "CoreML",
    "OpenVINOExecutionProvider": "OpenVINO",
    CPU: "CPU",
}

_OPT_LEVELS = {
    "disable": ort.GraphOptimizationLevel.ORT_DISABLE_ALL,
    "basic": ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
    "extended": ort.GraphOptimizationLevel.ORT_ENABLE_EXTENDED,
    "all": ort.GraphOptimizationLevel.ORT_ENABLE_ALL,
}


def get_available_devices() -> list[dict]:
    """Execution devices in onnxruntime's order of preference."""
    devices = []
    for provider in ort.get_available_providers():
        label = _DEVICE_PROVIDERS.get(provider)
        if label is None:  # remote or unknown providers are not devices
            continue
        name = "CPU" if provider == CPU else f"{label} GPU 0"
        devices.append({"name": name, "provider": provider, "device_id": 0})
    return devices


def _providers_for(device, device_id: int, prefer_gpu: bool) -> list:
    available = ort.get_available_providers()
    provider = None
    if isinstance(device, dict):
        provider = device.get("provider")
        device_id = int(device.get("device_id", device_id) or 0)
    elif isinstance(device, str) and device:
        names = {d["name"].lower(): d["provider"] for d in get_available_devices()}
        provider = names.get(device.lower(), device)
    elif prefer_gpu:
        provider = next((p for p in available if p != CPU and p in _DEVICE_PROVIDERS), None)
    if provider is None or provider == CPU:
        return [CPU]
    if provider not in available:
        logger.warning("Execution provider %s is not available, using CPU", provider)
        return [CPU]
    return [(provider, {"device_id": int(device_id)}), CPU]


def create_onnx_session(model, device=None, device_id: int = 0, prefer_gpu: bool = False,
                        optimization_level: str = "basic") -> ort.InferenceSession:
    """Create an inference session for a model path, serialized bytes or ModelProto.

    `device` is an entry of `get_available_devices()` or a device name; without
    it the GPU is used when `prefer_gpu` and one is available, else the CPU.
    """
    if hasattr(model, "SerializeToString"):
        model = model.SerializeToString()
    elif isinstance(model, (bytearray, memoryview)):
        model = bytes(model)
    elif isinstance(model, os.PathLike):
        model = os.fspath(model)
    if not isinstance(model, (str, bytes)):
        raise TypeError(f"unsupported model type {type(model).__name__}")
    options = ort.SessionOptions()
    try:
        options.graph_optimization_level = _OPT_LEVELS[str(optimization_level).lower()]
    except KeyError:
        raise ValueError(f"unknown optimization level {optimization_level!r}") from None
    options.log_severity_level = 3
    providers = _providers_for(device, device_id, prefer_gpu)
    return ort.InferenceSession(model, sess_options=options, providers=providers)
