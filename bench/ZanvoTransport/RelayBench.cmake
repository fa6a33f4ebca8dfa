# Relay stream throughput through the local relay double, beside plain TLS.
if(TARGET pellimor_relay_double)
  pellimor_add_benchmark(TransportRelayBench SOURCES RelayStreamBench.cpp LIBS ZanvoTransport pellimor_relay_double)
endif()
