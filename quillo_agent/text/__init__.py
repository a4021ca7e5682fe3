"""Text within bounds: a call's text clipped (`clipped_text`), values quoted
in errors (`quoted`), the history as pages and numbered lines
(`history_pages`, `history_text`)."""
