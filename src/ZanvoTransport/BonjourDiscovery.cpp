/*
 * Each browse runs an Avahi client on its own poll thread, resolves every sighting of a service
 * separately, and turns the answers into a peer list pushed into a channel that the caller reads
 * as a stream. The shared core holds one slot, the current browser with its channel; starting,
 * stopping and failing change that slot under its mutex and do the slow teardown outside it.
 * Stopping the loop needs a thread other than the poll thread, so teardown that begins there is
 * posted to the executor.
 */
#include "ZanvoTransport/BonjourDiscovery.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace zanvo {

// Browsers and termination handlers hold this weakly, so a stream may outlive the discovery object
// and a browser does not keep its own owner alive. Browser and channel are set and cleared as a
// pair.
struct BonjourDiscovery::Core {
  boost::asio::any_io_executor executor;
  Logger logger{std::string(ZanvoCoreConstants::subsystem), "Bonjour"};
  std::string serviceType;
  std::mutex mutex;  // guards the slot
  std::shared_ptr<Browser> browser;
  std::shared_ptr<BonjourEventStream::Channel> channel;
};

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

// fe80::/10: the first group, read as a number, is fe80 to febf.
bool isLinkLocalIPv6(const std::string& address) {
  if (!isIPv6(address)) return false;
  const std::string group = address.substr(0, address.find(':'));
  // stoul throws on text that is not a number, so the group is checked first. An address such as
  // "::1" has an empty first group and is not link-local.
  if (group.empty() || group.size() > 4 || group.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  // The mask keeps the top ten bits: fe9a becomes fe80 and matches, while fec0 stays fec0 and does
  // not.
  return (std::stoul(group, nullptr, 16) & 0xffc0) == 0xfe80;
}

// How good a sighting is to dial: lower is better.
int rankOf(const BonjourDiscovery::Sighting& sighting) {
  // Ranks: 0 for IPv4, 1 for other IPv6, 2 for link-local IPv6, and 3 when address or port is
  // missing, as in a sighting that did not resolve.
  const std::string& address = sighting.endpoint.address;
  if (address.empty() || sighting.endpoint.port == 0) return 3;
  if (!isIPv6(address)) return 0;
  return isLinkLocalIPv6(address) ? 2 : 1;
}

BonjourTXTRecord recordOf(AvahiStringList* list) {
  BonjourTXTRecord record;
  // Avahi keeps the strings in reverse order of insertion.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
    // A key without "=" comes with a null value and is stored as empty text; the explicit size
    // keeps zero bytes inside a value. Both strings belong to the caller and go back through
    // Avahi's own free function.
    pairs.emplace_back(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) record.set(it->first, it->second);
  return record;
}

}  // namespace

// One browse, from start to cancel. Avahi's callbacks receive a raw pointer to this object, so the
// loop has to be stopped before the object goes away.
class BonjourDiscovery::Browser : public std::enable_shared_from_this<BonjourDiscovery::Browser> {
 public:
  Browser(std::weak_ptr<Core> core, std::shared_ptr<BonjourEventStream::Channel> channel, std::string serviceType,
          Logger logger)
      : core_(std::move(core)), channel_(std::move(channel)), serviceType_(std::move(serviceType)),
        logger_(std::move(logger)) {}

  ~Browser() { cancel(); }

  void start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return fail("Failed to create the Avahi event loop");
    int error = 0;
    // The client reports its first state from inside avahi_client_new; a
    // failure there is acted on once the call has returned.
    starting_ = true;
    // The no-fail flag lets this succeed without a running daemon; the client then reports the
    // connecting state and waits.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &Browser::onClientState, this,
                               &error);
    starting_ = false;
    if (client_ == nullptr) return fail(avahi_strerror(error));
    // Failing inside the callback would end the stream, whose termination handler would free the
    // poll loop while avahi_client_new was still using it.
    if (pendingFailure_) return fail(*pendingFailure_);
    // Set before the thread runs, so its first client callback already sees the flag and records
    // the poll thread's id.
    started_ = true;
    if (avahi_threaded_poll_start(poll_) < 0) {
      // Cleared so that the cancel triggered by fail does not try to stop a loop that never ran.
      started_ = false;
      fail("Failed to start the Avahi event loop");
    }
  }

  /// Stops callbacks and frees every Avahi object; from the poll thread the
  /// loop itself is left to the destructor's thread.
  void cancel() {
    // Stopping the loop waits for its thread to end, so that thread cannot do it. Only the lookups
    // go here; poll_ stays set, and a later call from another thread does the rest.
    if (onPollThread()) {
      freeLookups();
      cancelled_ = true;
      return;
    }
    std::lock_guard lock(cancelMutex_);
    // A null poll_ means that an earlier call finished the teardown or no loop was made, so
    // repeated calls do nothing.
    if (poll_ == nullptr) return;
    cancelled_ = true;
    // Once this returns the poll thread has ended, and entries_ can be touched from here. The
    // lookups go before the client, because freeing the client also frees lookups it still owns
    // and would leave these pointers dangling; the client goes before the loop it is attached to.
    if (started_) avahi_threaded_poll_stop(poll_);
    freeLookups();
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  bool onPollThread() const { return pollThread_.load() == std::this_thread::get_id(); }

 private:
  // Browse and resolve callbacks both report these five values, so either can find its entry. One
  // service seen on two interfaces gives two keys.
  struct Key {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    bool operator<(const Key& o) const {
      return std::tie(interface, protocol, name, type, domain) <
             std::tie(o.interface, o.protocol, o.name, o.type, o.domain);
    }
  };
  // The entry does not free its resolver by itself, so code that erases an entry must do that
  // first. An entry is settled once its resolver has answered or could not be made; until then it
  // is left out of the published list.
  struct Entry {
    AvahiServiceResolver* resolver = nullptr;
    bool settled = false;
    Sighting sighting;
  };

  void fail(const std::string& text) {
    if (starting_) {
      pendingFailure_ = text;
      return;
    }
    logger_.error("Bonjour browser failed: {}", logPublic(text));
    channel_->yield(BonjourDiscoveryEvent::failed(text));
    endFromHere();
  }

  // The browse ends on its own: leave the slot and end the stream. The
  // stream's termination releases this browser away from the poll thread.
  void endFromHere() {
    if (auto core = core_.lock()) {
      std::lock_guard lock(core->mutex);
      // A newer browse may already have taken the slot, and its browser and channel must stay.
      if (core->browser.get() == this) {
        core->browser.reset();
        core->channel.reset();
      }
    }
    freeLookups();
    cancelled_ = true;
    // Finishing runs the termination handler. On the poll thread that posts the rest of the
    // teardown to the executor; during start it tears down at once on the calling thread.
    channel_->finish();
  }

  void freeLookups() {
    for (auto& [key, entry] : entries_) {
      if (entry.resolver) avahi_service_resolver_free(entry.resolver);
      entry.resolver = nullptr;
    }
    entries_.clear();
    if (serviceBrowser_) avahi_service_browser_free(serviceBrowser_);
    // The null pointer is also what lets the next running state begin a fresh browse after the
    // daemon went away.
    serviceBrowser_ = nullptr;
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<Browser*>(context);
    // Before the loop starts, this callback comes on the thread that called start. Recording that
    // id would make cancel mistake it for the poll thread and leave the loop unfreed.
    if (self->started_) self->pollThread_ = std::this_thread::get_id();
    if (self->cancelled_) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->serviceBrowser_ == nullptr) {
          // The argument is used because client_ is still null when this state arrives inside
          // avahi_client_new.
          self->serviceBrowser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                            self->serviceType_.c_str(), nullptr,
                                                            static_cast<AvahiLookupFlags>(0), &Browser::onBrowse,
                                                            self);
          if (self->serviceBrowser_ == nullptr) self->fail(avahi_strerror(avahi_client_errno(client)));
        }
        break;
      case AVAHI_CLIENT_CONNECTING: {
        const std::string text = avahi_strerror(AVAHI_ERR_NO_DAEMON);
        self->logger_.notice("Bonjour browser waiting: {}", logPublic(text));
        self->channel_->yield(BonjourDiscoveryEvent::waiting(text));
        break;
      }
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: with no-fail the client reconnects later.
          self->freeLookups();
          // With the entries gone this sends an empty list, so the consumer sees the old peers
          // vanish before it reads the waiting event.
          self->publish();
          self->channel_->yield(BonjourDiscoveryEvent::waiting(avahi_strerror(AVAHI_ERR_DISCONNECTED)));
        } else {
          self->fail(avahi_strerror(avahi_client_errno(client)));
        }
        break;
      default:
        break;
    }
  }

  static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<Browser*>(context);
    self->pollThread_ = std::this_thread::get_id();
    if (self->cancelled_) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        Key key{interface, protocol, name, type, domain};
        // Overwriting an existing entry would lose the pointer to its running resolver.
        if (self->entries_.count(key)) break;
        Entry& entry = self->entries_[key];
        entry.sighting.interfaceIndex = interface;
        entry.sighting.protocol = protocol;
        entry.sighting.endpoint.name = name;
        entry.sighting.endpoint.type = type;
        entry.sighting.endpoint.domain = domain;
        entry.sighting.endpoint.interfaceIndex = interface;
        // The answer comes through onResolve, which finds this entry by key and checks the pointer
        // stored here.
        entry.resolver = avahi_service_resolver_new(avahi_service_browser_get_client(self->serviceBrowser_),
                                                    interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiLookupFlags>(0), &Browser::onResolve, self);
        // No answer will come without a resolver, so the service appears by name alone in the next
        // published list.
        if (entry.resolver == nullptr) entry.settled = true;
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto it = self->entries_.find(Key{interface, protocol, name, type, domain});
        if (it == self->entries_.end()) break;
        if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
        self->entries_.erase(it);
        self->publish();
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        // Sent even when nothing was found, so the consumer gets an empty list instead of silence.
        self->publish();
        break;
      case AVAHI_BROWSER_FAILURE:
        self->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(self->serviceBrowser_))));
        break;
      default:
        break;
    }
  }

  static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                        const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<Browser*>(context);
    if (self->cancelled_) return;
    auto it = self->entries_.find(Key{interface, protocol, name, type, domain});
    // An answer is dropped when its service has been removed, or when the entry now belongs to
    // another resolver.
    if (it == self->entries_.end() || it->second.resolver != resolver) return;
    Entry& entry = it->second;
    entry.settled = true;
    if (event == AVAHI_RESOLVER_FOUND) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      if (address) avahi_address_snprint(text, sizeof text, address);
      entry.sighting.endpoint.hostName = hostName ? hostName : "";
      entry.sighting.endpoint.address = text;
      entry.sighting.endpoint.port = port;
      // The optional is set even for an empty TXT record; peersFrom takes its presence, not its
      // content, as the sign of a successful resolve.
      entry.sighting.txt = recordOf(txt);
      // The resolver stays: it reports later changes of the TXT record.
    } else {
      // The entry stays settled, so a service that did not resolve is still listed. It gets
      // another resolver only after this entry is gone and the service is reported again.
      avahi_service_resolver_free(entry.resolver);
      entry.resolver = nullptr;
    }
    self->publish();
  }

  void publish() {
    std::vector<Sighting> sightings;
    for (const auto& [key, entry] : entries_) {
      if (entry.settled) sightings.push_back(entry.sighting);
    }
    channel_->yield(BonjourDiscoveryEvent::peers(peersFrom(sightings)));
  }

  std::weak_ptr<Core> core_;
  std::shared_ptr<BonjourEventStream::Channel> channel_;
  std::string serviceType_;
  Logger logger_;
  std::mutex cancelMutex_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* serviceBrowser_ = nullptr;
  std::map<Key, Entry> entries_;  // touched only by Avahi callbacks
  bool starting_ = false;
  std::optional<std::string> pendingFailure_;
  std::atomic<bool> started_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::thread::id> pollThread_{};
};

namespace {

// Releases a browser where its event loop can be stopped: never on the
// loop's own thread.
void release(std::shared_ptr<BonjourDiscovery::Browser> browser, const boost::asio::any_io_executor& executor) {
  if (!browser) return;
  if (browser->onPollThread()) {
    // The posted function owns the browser and keeps it alive until cancel has run, so the
    // executor has to be running for the loop to be freed.
    boost::asio::post(executor, [browser = std::move(browser)] { browser->cancel(); });
  } else {
    browser->cancel();
  }
}

}  // namespace

std::vector<DiscoveredPeer> BonjourDiscovery::peersFrom(const std::vector<Sighting>& sightings) {
  using Service = std::tuple<std::string, std::string, std::string>;
  const auto serviceOf = [](const Sighting& s) { return Service(s.endpoint.name, s.endpoint.type, s.endpoint.domain); };
  // A service that resolved anywhere is shown only as resolved.
  std::set<Service> resolved;
  for (const auto& s : sightings) {
    if (s.txt) resolved.insert(serviceOf(s));
  }
  // The best sighting of each service and host: two hosts of one name on two
  // networks stay two peers, told apart by their fingerprints.
  std::map<std::tuple<Service, std::string>, const Sighting*> best;
  // Tuples compare field by field: an IPv4 sighting on interface 2 gives (0, 2, 0) and beats a
  // link-local IPv6 one on interface 1 with (2, 1, 1).
  const auto order = [](const Sighting& s) { return std::make_tuple(rankOf(s), s.interfaceIndex, s.protocol); };
  for (const auto& sighting : sightings) {
    const Service service = serviceOf(sighting);
    if (!sighting.txt && resolved.count(service)) continue;
    // Unresolved sightings share the empty host, so a service that resolved nowhere gives one peer
    // however many interfaces saw it. A resolved record without "fp" counts as host "UNKNOWN".
    const std::string host = sighting.txt ? BonjourTXTCodec::parse(*sighting.txt).shortFingerprint : "";
    // A new key starts as a null pointer. The pointers refer into the caller's vector, and the
    // strict comparison keeps the first of equal sightings.
    const Sighting*& chosen = best[std::make_tuple(service, host)];
    if (chosen == nullptr || order(sighting) < order(*chosen)) chosen = &sighting;
  }
  std::vector<DiscoveredPeer> peers;
  peers.reserve(best.size());
  for (const auto& [identity, sighting] : best) {
    NetworkEndpoint::Service endpoint = sighting->endpoint;
    endpoint.interfaceIndex = sighting->interfaceIndex;
    if (isLinkLocalIPv6(endpoint.address) && endpoint.address.find('%') == std::string::npos) {
      endpoint.address += "%" + std::to_string(sighting->interfaceIndex);
    }
    // These match what parsing an empty record gives; the id of an unresolved service therefore
    // ends in "-UNKNOWN".
    BonjourPeerMetadata metadata{ZanvoPlatform::macOS, true, "UNKNOWN"};
    if (sighting->txt) metadata = BonjourTXTCodec::parse(*sighting->txt);
    // Braced initialisation runs left to right, so the name is read before the endpoint is moved
    // away.
    peers.push_back(DiscoveredPeer{endpoint.name + "-" + metadata.shortFingerprint, endpoint.name,
                                   NetworkEndpoint{std::move(endpoint)}, metadata.platform, metadata.remoteInput,
                                   metadata.shortFingerprint});
  }
  std::sort(peers.begin(), peers.end(), [](const DiscoveredPeer& a, const DiscoveredPeer& b) {
    const auto la = lowered(a.name), lb = lowered(b.name);
    // Names that differ only in case, such as "Mac" and "mac", are ordered by id, which keeps the
    // order repeatable between lists.
    return la != lb ? la < lb : a.id < b.id;
  });
  return peers;
}

BonjourDiscovery::BonjourDiscovery(boost::asio::any_io_executor executor, std::string serviceType)
    : core_(std::make_shared<Core>()) {
  core_->executor = std::move(executor);
  core_->serviceType = std::move(serviceType);
}

BonjourDiscovery::~BonjourDiscovery() {
  std::shared_ptr<Browser> browser;
  {
    std::lock_guard lock(core_->mutex);
    browser = std::move(core_->browser);
    core_->channel.reset();
  }
  // Released after unlocking: cancel waits for the poll thread, and a callback there may itself be
  // waiting for this mutex in endFromHere.
  release(std::move(browser), core_->executor);
}

BonjourEventStream BonjourDiscovery::browseEvents() {
  auto channel = std::make_shared<BonjourEventStream::Channel>();
  auto browser = std::make_shared<Browser>(core_, channel, core_->serviceType, core_->logger);
  std::shared_ptr<Browser> previous;
  std::shared_ptr<BonjourEventStream::Channel> previousChannel;
  {
    std::lock_guard lock(core_->mutex);
    previous = std::exchange(core_->browser, browser);
    previousChannel = std::exchange(core_->channel, channel);
  }
  release(std::move(previous), core_->executor);
  // This runs the old stream's termination handler, which locks the core mutex, so it must not be
  // held here. The handler cancels the same browser again, to no effect.
  if (previousChannel) previousChannel->finish();
  std::weak_ptr<Core> weakCore = core_;
  auto executor = core_->executor;
  // The handler's strong reference keeps the browser alive after the slot is emptied. Channel,
  // handler and browser refer to each other in a ring until finish takes the handler out.
  BonjourEventStream stream(channel, [weakCore, browser, executor]() mutable {
    if (auto core = weakCore.lock()) {
      std::lock_guard lock(core->mutex);
      if (core->browser == browser) {
        core->browser.reset();
        core->channel.reset();
      }
    }
    release(std::move(browser), executor);
  });
  // Started last, because start may fail at once and finish the channel. The handler must be in
  // place by then, and the returned stream still delivers the failed event before it ends.
  browser->start();
  return stream;
}

void BonjourDiscovery::stop() {
  std::shared_ptr<Browser> browser;
  std::shared_ptr<BonjourEventStream::Channel> channel;
  {
    std::lock_guard lock(core_->mutex);
    // Moving both out leaves the slot empty, so a second call finds nothing to release or finish.
    browser = std::move(core_->browser);
    channel = std::move(core_->channel);
  }
  release(std::move(browser), core_->executor);
  if (channel) channel->finish();
}

}  // namespace zanvo
