"""How a call runs: its turn on the session (`turns`), what each call
writes and how it makes its reply (`calls`), the drivers that write and
wait on the caller's thread or event loop (`driving`), how it collects
output and decides it is done (`call_loop`, `outcome`)."""
