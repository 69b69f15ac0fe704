# mitmdump addon for the benchmark: every request goes to the same mock backend, as the mock
# proxy sends it (plain HTTP on loopback, the requested host kept in the Host header).
import os

BACKEND_PORT = int(os.environ["BENCH_BACKEND_PORT"])


def request(flow):
    flow.request.scheme = "http"
    flow.request.host = "127.0.0.1"
    flow.request.port = BACKEND_PORT
