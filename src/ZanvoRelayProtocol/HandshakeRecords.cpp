// The capabilities, hello and acknowledgement records and their JSON forms.
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zanvo {

namespace {

// An explicit policy wins over the switch, so `clipboard` false with a policy of `bidirectional`
// gives `bidirectional`. The switch decides only when no policy is given. Reading from JSON
// follows a different rule, where a false switch wins.
ClipboardPolicy policyFromSwitch(bool clipboard, std::optional<ClipboardPolicy> policy) {
  if (policy) return *policy;
  return clipboard ? ClipboardPolicy::bidirectional : ClipboardPolicy::off;
}

}  // namespace

// `clipboard` is not stored: it is folded into `clipboardPolicy` through `policyFromSwitch`.
// Inside the initialisers' parentheses the names mean the parameters, not the members, so the call
// sees the optional policy that was passed in. The two feature flags `remoteInputUpdates` and
// `fileTransferCredits` come last in the parameter list, so check the order when passing bare
// booleans.
ServerCapabilities::ServerCapabilities(bool framebuffer, bool clipboard, std::optional<ClipboardPolicy> clipboardPolicy,
                                       bool remoteInput, ZanvoPlatform platform,
                                       std::vector<RFBVideoCodec> supportedVideoCodecs, bool multiMonitor,
                                       FileTransferPolicy fileTransfer, std::vector<DisplayDescriptor> displays,
                                       std::optional<uint32_t> activeDisplayID, bool remoteInputUpdates,
                                       bool fileTransferCredits)
    : framebuffer(framebuffer),
      clipboardPolicy(policyFromSwitch(clipboard, clipboardPolicy)),
      remoteInput(remoteInput),
      remoteInputUpdates(remoteInputUpdates),
      fileTransferCredits(fileTransferCredits),
      platform(platform),
      supportedVideoCodecs(std::move(supportedVideoCodecs)),
      multiMonitor(multiMonitor),
      fileTransfer(fileTransfer),
      displays(std::move(displays)),
      activeDisplayID(activeDisplayID) {}

// The caller chooses the clipboard, monitor, file transfer and display values; the rest is fixed
// here rather than probed from the machine.
ServerCapabilities ServerCapabilities::currentHost(bool clipboardEnabled, std::optional<ClipboardPolicy> clipboardPolicy,
                                                   bool multiMonitor, FileTransferPolicy fileTransfer,
                                                   std::vector<DisplayDescriptor> displays,
                                                   std::optional<uint32_t> activeDisplayID) {
  // The two bare `true` arguments are `framebuffer` and `remoteInput`.
  return ServerCapabilities(true, clipboardEnabled, clipboardPolicy, true, ZanvoPlatform::macOS,
                            {RFBVideoCodec::h264, RFBVideoCodec::hevc}, multiMonitor, fileTransfer, std::move(displays),
                            activeDisplayID, /*remoteInputUpdates=*/true, /*fileTransferCredits=*/true);
}

// Takes the stricter of the host's policy and the requested one, so neither side can widen what
// the other allows: `off` on one side and `bidirectional` on the other gives `off`. The result
// rests on the enumeration's order, so a new case must be inserted at its place in that order.
ClipboardPolicy ServerCapabilities::effectiveClipboardPolicy(ClipboardPolicy requested) const {
  // The cases are declared from the most to the least restrictive.
  return std::min(clipboardPolicy, requested);
}

void to_json(nlohmann::json& json, const ServerCapabilities& capabilities) {
  // Built aside and moved in at the end: a writer that throws halfway must
  // leave nothing allocated in `json`, which may be under construction.
  nlohmann::json out = nlohmann::json::object();
  out["framebuffer"] = capabilities.framebuffer;
  // Written beside the policy because `from_json` below requires this key and treats it as the
  // master switch.
  out["clipboard"] = capabilities.clipboard();
  out["clipboardPolicy"] = capabilities.clipboardPolicy;
  out["remoteInput"] = capabilities.remoteInput;
  out["remoteInputUpdates"] = capabilities.remoteInputUpdates;
  out["fileTransferCredits"] = capabilities.fileTransferCredits;
  out["platform"] = capabilities.platform;
  // Starts as an explicit array so that an empty codec list is written as [] and not as null.
  nlohmann::json codecs = nlohmann::json::array();
  for (RFBVideoCodec codec : capabilities.supportedVideoCodecs) codecs.push_back(std::string(wireIdentifier(codec)));
  out["supportedVideoCodecs"] = std::move(codecs);
  out["multiMonitor"] = capabilities.multiMonitor;
  out["fileTransfer"] = capabilities.fileTransfer;
  // Each display goes through its own `to_json`, so a scale that is not finite throws from here
  // while `json` is still unchanged.
  out["displays"] = capabilities.displays;
  if (capabilities.activeDisplayID) out["activeDisplayID"] = *capabilities.activeDisplayID;
  json = std::move(out);
}

void from_json(const nlohmann::json& json, ServerCapabilities& capabilities) {
  const controljson::ObjectReader reader(json);
  capabilities.framebuffer = reader.required<bool>("framebuffer");
  const bool clipboard = reader.required<bool>("clipboard");
  // Read even when the switch is false, so an unreadable policy fails the whole record although
  // its value would not be used.
  const auto policy = reader.optional<ClipboardPolicy>("clipboardPolicy");
  // "clipboard" stays the master switch for readers: false means off even
  // when a policy is present.
  capabilities.clipboardPolicy = clipboard ? policy.value_or(ClipboardPolicy::bidirectional) : ClipboardPolicy::off;
  capabilities.remoteInput = reader.required<bool>("remoteInput");
  // An absent or null flag reads as false, so a peer that does not mention the feature counts as
  // not supporting it.
  capabilities.remoteInputUpdates = reader.optional<bool>("remoteInputUpdates", false);
  capabilities.fileTransferCredits = reader.optional<bool>("fileTransferCredits", false);
  capabilities.platform = reader.required<ZanvoPlatform>("platform");
  // The loop below appends, so codecs already held by a reused object would otherwise remain in
  // the list.
  capabilities.supportedVideoCodecs.clear();
  // Unrecognised codec names are skipped, so a peer may list codecs this side does not know; the
  // known ones keep their order. An element that is not a string still throws.
  for (const std::string& name : reader.optionalList<std::string>("supportedVideoCodecs")) {
    if (auto codec = rfbVideoCodecFromWireIdentifier(name)) capabilities.supportedVideoCodecs.push_back(*codec);
  }
  capabilities.multiMonitor = reader.optional<bool>("multiMonitor", false);
  // Unlike a codec name, an unknown policy string throws; only an absent or null key means
  // `disabled`.
  capabilities.fileTransfer = reader.optional<FileTransferPolicy>("fileTransfer", FileTransferPolicy::disabled);
  // One unreadable display fails the whole record, since `decodeList` does not skip elements.
  capabilities.displays = reader.optionalList<DisplayDescriptor>("displays");
  capabilities.activeDisplayID = reader.optional<uint32_t>("activeDisplayID");
}

// `DeviceFingerprint::fromJSON` reports failure by returning nothing; this turns that into the
// `decodingFailed` that the other fields throw. Both handshake readers below use it.
DeviceFingerprint decodeFingerprint(const nlohmann::json& json) {
  auto fingerprint = DeviceFingerprint::fromJSON(json);
  if (!fingerprint) throw ControlEnvelopeError::decodingFailed();
  return *fingerprint;
}

void to_json(nlohmann::json& json, const ZanvoHello& hello) {
  nlohmann::json out = nlohmann::json::object();
  out["protocolVersion"] = hello.protocolVersion;
  out["deviceName"] = hello.deviceName;
  out["fingerprint"] = hello.fingerprint.toJSON();
  // Nests the record written by the `ServerCapabilities` overload above, whose exceptions pass
  // through before `json` is replaced.
  out["capabilities"] = hello.capabilities;
  json = std::move(out);
}

void from_json(const nlohmann::json& json, ZanvoHello& hello) {
  const controljson::ObjectReader reader(json);
  hello.protocolVersion = reader.required<int64_t>("protocolVersion");
  hello.deviceName = reader.required<std::string>("deviceName");
  // Looked up by hand because the fingerprint is read by `decodeFingerprint` and not by
  // `required`; the null check keeps the same rule, with absent and null both refused.
  const nlohmann::json* fingerprint = reader.find("fingerprint");
  if (fingerprint == nullptr) throw ControlEnvelopeError::decodingFailed();
  hello.fingerprint = decodeFingerprint(*fingerprint);
  // Reaches the `ServerCapabilities` reader above through the JSON library's `get`, so its
  // defaults and failures apply here too.
  hello.capabilities = reader.required<ServerCapabilities>("capabilities");
}

void to_json(nlohmann::json& json, const ZanvoClientAck& ack) {
  nlohmann::json out = nlohmann::json::object();
  out["protocolVersion"] = ack.protocolVersion;
  out["clientName"] = ack.clientName;
  out["fingerprint"] = ack.fingerprint.toJSON();
  out["requestedClipboard"] = ack.requestedClipboard;
  // Tests whether the answer is set, not whether it is true: a set false is written as false, and
  // only an unset one is left out.
  if (ack.supportsRemoteInputUpdates) out["supportsRemoteInputUpdates"] = *ack.supportsRemoteInputUpdates;
  json = std::move(out);
}

void from_json(const nlohmann::json& json, ZanvoClientAck& ack) {
  const controljson::ObjectReader reader(json);
  ack.protocolVersion = reader.required<int64_t>("protocolVersion");
  ack.clientName = reader.required<std::string>("clientName");
  const nlohmann::json* fingerprint = reader.find("fingerprint");
  if (fingerprint == nullptr) throw ControlEnvelopeError::decodingFailed();
  ack.fingerprint = decodeFingerprint(*fingerprint);
  ack.requestedClipboard = reader.required<ClipboardPolicy>("requestedClipboard");
  // Stays unset when the key is absent or null, so callers can tell no answer from an explicit
  // false.
  ack.supportsRemoteInputUpdates = reader.optional<bool>("supportsRemoteInputUpdates");
}

}  // namespace zanvo
