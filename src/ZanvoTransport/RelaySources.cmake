# The relay road: rendezvous client, relay WebSocket stream, relay peer
# authentication and Bonjour discovery.
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)

set(ZANVO_TRANSPORT_RELAY_SOURCES
  RelayServiceTLS.cpp
  RendezvousHTTP.cpp
  RendezvousRecords.cpp
  RendezvousClient.cpp
  RelayWebSocketClient.cpp
  ZanvoRelaySessionIO.cpp
  RelayIdentityProof.cpp
  RelayPeerAuthentication.cpp
  BonjourRecords.cpp
  BonjourEventStream.cpp
  BonjourDiscovery.cpp
  BonjourAdvertiser.cpp)
set(ZANVO_TRANSPORT_RELAY_LIBS nlohmann_json::nlohmann_json PkgConfig::AVAHI)
