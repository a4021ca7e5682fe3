"""The terminal's input side as the program has set it: what the line
discipline does with each byte before the program reads it."""

from __future__ import annotations

import termios
from dataclasses import dataclass

from .._engine import Engine

__all__ = ["Modes", "modes_of", "control_name", "what_it_does"]


@dataclass(frozen=True, slots=True)
class Modes:
    pending: int  # bytes of input the program has not read yet
    iflag: int
    lflag: int
    cc: bytes  # the control characters, indexed by termios.V*

    @property
    def canonical(self) -> bool:
        """The line discipline collects whole lines (ICANON)."""
        return bool(self.lflag & termios.ICANON)

    def char(self, index: int) -> int | None:
        """The control character at `index` (termios.VINTR ...), None when disabled."""
        value = self.cc[index] if index < len(self.cc) else 0
        return value or None

    @property
    def interrupt(self) -> bytes:
        """The byte that interrupts (VINTR), Ctrl-C where none is set."""
        return bytes([self.char(termios.VINTR) or 3])

    def acts_on(self, byte: int) -> bool:
        """Whether the line discipline would act on `byte` instead of passing
        it to the program as it is: a signal, a line edit, an end of file, a
        carriage return mapped or dropped, flow control."""
        lflag, iflag = self.lflag, self.iflag
        acting: list[int | None] = []
        if lflag & termios.ISIG:
            acting += [self.char(termios.VINTR), self.char(termios.VQUIT), self.char(termios.VSUSP)]
        if lflag & termios.ICANON:
            acting += [self.char(termios.VEOF), self.char(termios.VERASE),
                       self.char(termios.VKILL), self.char(termios.VEOL),
                       self.char(termios.VEOL2)]
            if lflag & termios.IEXTEN:
                acting += [self.char(termios.VWERASE), self.char(termios.VREPRINT),
                           self.char(termios.VLNEXT)]
        if iflag & termios.IXON:
            acting += [self.char(termios.VSTART), self.char(termios.VSTOP)]
        if byte == 0x0D and iflag & (termios.ICRNL | termios.IGNCR):
            return True
        if byte == 0x0A and iflag & termios.INLCR:
            return True
        return byte in acting

    def what_it_does(self, byte: int) -> str:
        """What the line discipline makes of `byte` (one it acts on)."""
        return what_it_does(self, byte)

    @property
    def quotes(self) -> int | None:
        """The byte that makes the next one literal (VLNEXT, Ctrl-V), where
        the line discipline honours it: canonical mode with IEXTEN."""
        if self.lflag & termios.ICANON and self.lflag & termios.IEXTEN:
            return self.char(termios.VLNEXT)
        return None


def modes_of(engine: Engine) -> Modes:
    pending, iflag, lflag, cc = engine.input_state()
    return Modes(pending, iflag, lflag, cc)


def control_name(byte: int) -> str:
    """`0x03 (Ctrl-C)`, `0x7f (Ctrl-?)`."""
    key = "?" if byte == 0x7F else chr(byte + 0x40)
    return f"0x{byte:02x} (Ctrl-{key})"


def what_it_does(modes: Modes, byte: int) -> str:
    names = [
        (termios.VINTR, "an interrupt (SIGINT)"), (termios.VQUIT, "a quit (SIGQUIT)"),
        (termios.VSUSP, "a stop (SIGTSTP)"), (termios.VEOF, "an end of file"),
        (termios.VERASE, "erasing a character"), (termios.VKILL, "erasing the line"),
        (termios.VWERASE, "erasing a word"), (termios.VREPRINT, "reprinting the line"),
        (termios.VLNEXT, "quoting the next byte"), (termios.VEOL, "a line end"),
        (termios.VEOL2, "a line end"), (termios.VSTART, "restarting output"),
        (termios.VSTOP, "stopping output"),
    ]
    if byte == 0x0D:
        return "a line end" if modes.iflag & termios.ICRNL else "nothing (it is dropped)"
    if byte == 0x0A:
        return "a carriage return"
    for index, name in names:
        if modes.char(index) == byte:
            return name
    return "something of its own"
