"""Sessions: one program on a terminal driven by calls (`session`), what it
is started with (`options`, `launcher`, `profiles`), what calls return
(`reply`, `errors`), and many sessions under shared bounds (`manager`,
`limits`)."""
