"""`quillo-mcp`: the command line and server (`server`), the tools as a
table (`tools`) and what they return (`replies`), the SDK's private
attributes it needs (`sdk`), standard streams (`stdio`, `jsonrpc_refusal`)
and Streamable HTTP (`http`, `http_admission`, `http_names`)."""
