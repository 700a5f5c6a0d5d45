"""What the benchmark scripts print about the CPU their figures come from."""

import platform


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith(("flags", "Features")):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_name():
    """The CPU's model name with its widest vector instructions, e.g. "AMD EPYC 7B13 (AVX2)"."""
    name = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    flags = cpu_flags()
    if "avx512f" in flags:
        width = "AVX-512"
    elif "avx2" in flags:
        width = "AVX2"
    elif flags:
        width = "no AVX2"
    else:
        return name
    return f"{name} ({width})"
