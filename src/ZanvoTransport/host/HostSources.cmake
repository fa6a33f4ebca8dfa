# The host's sessions: listener and admission, server sessions with their
# frame pump, and the per-viewer frame encoding worker.
if(NOT PELLIMOR_FUZZ)
  set(ZANVO_TRANSPORT_HOST_SOURCES
    host/ZanvoServerEvent.cpp
    host/FrameDamageRegions.cpp
    host/FrameEncodingWorker.cpp
    host/ZanvoServerSession.cpp
    host/ZanvoServerSessionFramePump.cpp
    host/ZanvoServerSessionFileTransfers.cpp
    host/ConnectionRateLimit.cpp
    host/PendingAdmissionLimit.cpp
    host/DescriptorLimit.cpp
    host/VeNCryptApprovalVerifier.cpp
    host/ZanvoServerListener.cpp
    host/ZanvoServerListenerAdmission.cpp
    host/ZanvoServerListenerVeNCrypt.cpp
    host/RelayInvitationKey.cpp
    host/ZanvoServerListenerRelay.cpp)
endif()
