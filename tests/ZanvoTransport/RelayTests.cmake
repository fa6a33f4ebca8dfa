# The relay road's tests and the local rendezvous/relay service double they
# run against.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_library(pellimor_relay_double STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/relay/AccountServiceDouble.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/relay/RelayServiceDouble.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/relay/ScriptedService.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/relay/TestCertificateAuthority.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/relay/AvahiSandbox.cpp)
target_include_directories(pellimor_relay_double PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pellimor_relay_double PUBLIC pellimor_options ZanvoSupport Boost::headers Boost::url
  OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)

set(ZANVO_TRANSPORT_RELAY_TEST_SOURCES
  RendezvousRecordsTest.cpp
  RendezvousClientTest.cpp
  RendezvousHostileServiceTest.cpp
  RelaySessionIOTest.cpp
  RelayPeerAuthenticationTest.cpp
  BonjourDiscoveryTest.cpp)
pellimor_add_test(ZanvoTransportRelayTests
  SOURCES ${ZANVO_TRANSPORT_RELAY_TEST_SOURCES}
  LIBS ZanvoTransport pellimor_relay_double
  TIMEOUT 120)
