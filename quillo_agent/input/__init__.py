"""What to type and how: a line's typing plan (`input_plan`), Python blocks
typed as from a file (`python_blocks`), key names (`keys`), and lines longer
than a terminal holds (`long_lines`)."""
