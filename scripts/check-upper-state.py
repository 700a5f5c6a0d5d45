"""Fails on a function that leaves the upper halves of the vector registers dirty.

After a 256- or 512-bit instruction the upper halves of the vector registers
stay dirty until a `vzeroupper` (or `vzeroall`), and code compiled for SSE
that runs meanwhile, on the same thread, runs several times slower. The
scan's vector units are called from code compiled for the base instruction
set, so each of their functions must clear that state before it hands control
back: at a return, at a jump out of the function (a tail call) and at a call
to a function the object does not define.

This reads the machine code itself (objdump from binutils), so it checks the
objects of every instruction set on any build machine, whether its CPU runs
them or not:

    python scripts/check-upper-state.py build/python/CMakeFiles/linkgen_core.dir/src/scan/simd/*.o

A function's state is followed along its control flow: an instruction that
names a ymm or zmm register dirties it, `vzeroupper` and `vzeroall` clear it,
and a call leaves it as it was (a callee defined here is checked on its own,
so it returns dirty only if it was entered dirty). Every function is entered
clean, as the calling convention has it. Exit status 1 names each fault;
2 means an object could not be read.
"""

import argparse
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
# objdump -w prints an instruction's relocation on its line, after a tab.
RELOCATION = re.compile(r"\t[0-9a-f]+: R_\S+\t(.+?)(?:[-+]0x[0-9a-f]+)?$")
TARGET = re.compile(r"^([0-9a-f]+)(?: <.*>)?$")
WIDE_REGISTER = re.compile(r"%[yz]mm\d+")
PREFIXES = {"notrack", "bnd", "rep", "repz", "repe", "repnz", "repne", "lock", "data16", "cs", "ds"}
CLEARING = {"vzeroupper", "vzeroall"}
RETURNS = {"ret", "retq", "retn"}
STOPS = {"ud2", "hlt", "int3"}


@dataclass
class Instruction:
    address: int
    mnemonic: str
    operands: str
    relocation: str | None = None


@dataclass
class Function:
    name: str
    instructions: list[Instruction] = field(default_factory=list)


def disassemble(path):
    objdump = shutil.which("objdump")
    if objdump is None:
        raise OSError("objdump (binutils) is needed to read the objects")
    result = subprocess.run(
        [objdump, "-d", "-r", "-w", "-C", "--no-show-raw-insn", path], capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        raise OSError(f"{path}: objdump failed: {result.stderr.strip()}")
    return result.stdout


def parse(text):
    """The functions of objdump's listing, each with its instructions and their relocations."""
    functions = []
    current = None
    for line in text.splitlines():
        if match := FUNCTION.match(line):
            current = Function(match.group(2))
            functions.append(current)
            continue
        if current is None:
            continue
        relocation = None
        if match := RELOCATION.search(line):
            relocation = match.group(1)
            line = line[: match.start()]
        if match := INSTRUCTION.match(line):
            words = match.group(2).split(None, 1)
            while len(words) == 2 and words[0] in PREFIXES:
                words = words[1].split(None, 1)
            if not words:
                continue
            operands = words[1].split("#")[0].strip() if len(words) == 2 else ""
            current.instructions.append(Instruction(int(match.group(1), 16), words[0], operands, relocation))
    return functions


def jump_target(instruction):
    """The address a direct jump or call goes to, or None for an indirect one."""
    if instruction.operands.startswith("*"):
        return None
    match = TARGET.match(instruction.operands)
    return int(match.group(1), 16) if match else None


def is_jump(mnemonic):
    return mnemonic.startswith("j") or mnemonic in {"loop", "loope", "loopne"}


def faults(function, defined):
    """Where the function hands control back with the upper state dirty, as messages."""
    instructions = function.instructions
    if not any(WIDE_REGISTER.search(i.operands) for i in instructions):
        return []
    index = {instruction.address: k for k, instruction in enumerate(instructions)}
    # dirty[k]: the address of an instruction that dirtied the state on some
    # path to instruction k, or None where every path reaches it clean.
    dirty: list[int | None] = [None] * len(instructions)
    reached = [False] * len(instructions)
    found = {}

    def fault(k, what, since):
        address = instructions[k].address
        found.setdefault(
            address, f"{function.name}: {what} at {address:#x} with the upper state dirty since {since:#x}"
        )

    def flow(k, state):
        if k >= len(instructions):
            return
        if reached[k] and (dirty[k] is not None or state is None):
            return
        reached[k] = True
        dirty[k] = state
        pending.append(k)

    pending: list[int] = []
    if instructions:
        flow(0, None)
    while pending:
        k = pending.pop()
        instruction = instructions[k]
        state = dirty[k]
        mnemonic = instruction.mnemonic
        if mnemonic in CLEARING:
            state = None
        elif WIDE_REGISTER.search(instruction.operands):
            state = instruction.address
        if mnemonic in RETURNS:
            if state is not None:
                fault(k, "returns", state)
            continue
        if mnemonic in STOPS:
            continue
        if mnemonic.startswith("call"):
            external = instruction.relocation is not None and instruction.relocation not in defined
            if state is not None and (external or jump_target(instruction) is None):
                fault(k, "calls outside the object", state)
            flow(k + 1, state)
            continue
        if is_jump(mnemonic):
            target = jump_target(instruction)
            inside = target in index and instruction.relocation is None
            if inside:
                flow(index[target], state)
            elif state is not None:
                fault(k, "jumps out of the function" if target is not None else "jumps indirectly", state)
            if mnemonic not in {"jmp", "jmpq"}:
                flow(k + 1, state)
            continue
        flow(k + 1, state)
    return sorted(found.values())


def check(paths):
    messages = []
    for path in paths:
        functions = parse(disassemble(path))
        defined = {function.name for function in functions}
        for function in functions:
            messages.extend(f"{path}: {message}" for message in faults(function, defined))
    return messages


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("objects", nargs="+", help="object files to read")
    args = parser.parse_args(argv)
    try:
        messages = check(args.objects)
    except OSError as error:
        print(f"check-upper-state: {error}", file=sys.stderr)
        return 2
    for message in messages:
        print(message, file=sys.stderr)
    return 1 if messages else 0


if __name__ == "__main__":
    sys.exit(main())
