"""Whether the program waits for input: the probe of its foreground process
(`probe`), the terminal's modes (`terminal_modes`), and the rules that turn
both into readiness (`readiness`)."""
