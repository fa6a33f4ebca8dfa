#include "ZanvoRelayProtocol/ControlJson.hpp"

namespace zanvo::controljson {

nlohmann::json parse(ByteView text) {
  // The non-throwing form: a parse error becomes a discarded value, and no
  // exception crosses the parser for what is ordinary hostile input.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (value.is_discarded()) throw ControlEnvelopeError::decodingFailed();
  return value;
}

std::string dump(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    throw ControlEnvelopeError::encodingFailed();
  }
}

nlohmann::json number(double value) {
  if (!std::isfinite(value)) throw ControlEnvelopeError::encodingFailed();
  return value;
}

nlohmann::json date(WholeSecondDate value) {
  auto text = formatInternetDate(value);
  if (!text) throw ControlEnvelopeError::encodingFailed();
  return *text;
}

ObjectReader::ObjectReader(const nlohmann::json& value) : object_(value) {
  if (!object_.is_object()) throw ControlEnvelopeError::decodingFailed();
}

const nlohmann::json* ObjectReader::find(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace zanvo::controljson
