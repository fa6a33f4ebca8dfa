# Relay stream throughput through the local relay double, beside plain TLS.
if(TARGET pellimor_relay_double)
  pellimor_add_benchmark(TransportRelayBench SOURCES RelayStreamBench.cpp LIBS ZanvoTransport pellimor_relay_double)
endif()

# Publish-to-picture at 1080p on the relay road beside the native one.
if(TARGET pellimor_relay_double)  # the frame loader (tools/) is resolved at generation
  pellimor_add_benchmark(TransportRoadsBench SOURCES RoadsBench.cpp
    LIBS ZanvoTransport pellimor_relay_double pellimor_frame_loader)
endif()
