/*
 * Publishes one network service through Avahi and picks another name when the wanted one is taken.
 * `start` creates an event loop and a client; once the client is running, `announce` fills and
 * commits an entry group, whose callback reports success or triggers a rename and another try.
 * Avahi's poll lock covers the name and the group, while the mutex covers the TXT record, state
 * and handler.
 */
#include "ZanvoTransport/BonjourAdvertiser.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

namespace zanvo {

namespace {

using StringList = std::unique_ptr<AvahiStringList, decltype(&avahi_string_list_free)>;

StringList listOf(const BonjourTXTRecord& record) {
  AvahiStringList* list = nullptr;
  // Avahi prepends, so adding in reverse keeps the record's order on the wire.
  const auto& entries = record.entries();
  // For entries a, b the loop adds b, then a, which leaves a at the head. An empty record gives a
  // null list.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
  }
  return StringList(list, &avahi_string_list_free);
}

}  // namespace

struct BonjourAdvertiser::Impl {
  std::string name;
  std::string type;
  uint16_t port;
  Logger logger{std::string(ZanvoCoreConstants::subsystem), "Bonjour"};

  mutable std::mutex mutex;  // guards the fields below from outside the poll thread
  BonjourTXTRecord txt;
  State state = State::idle;
  StateHandler handler;

  // Non-null while an event loop exists. It is tested without the mutex, so `start`, `stop` and
  // the other calls that read it must not overlap.
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  void setState(State next, const std::string& detail) {
    // The handler is copied and called after the mutex is released, so it may call `state()`
    // without deadlocking. It runs on whichever thread changed the state, which may be the poll
    // thread.
    StateHandler h;
    {
      std::lock_guard lock(mutex);
      state = next;
      h = handler;
    }
    if (next == State::failed) logger.error("Bonjour advertisement failed: {}", logPublic(detail));
    if (h) h(next, detail);
  }

  // Runs with the poll's lock held (a callback, or under avahi_threaded_poll_lock).
  void announce(AvahiClient* c) {
    if (group == nullptr) group = avahi_entry_group_new(c, &Impl::onGroup, this);
    if (group == nullptr) return setState(State::failed, avahi_strerror(avahi_client_errno(c)));
    // A filled group already carries the service; adding it twice would be refused.
    if (!avahi_entry_group_is_empty(group)) return;
    BonjourTXTRecord record;
    {
      std::lock_guard lock(mutex);
      record = txt;
    }
    auto list = listOf(record);
    int error = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                     nullptr, nullptr, port, list.get());
    // A clash with a service on this machine shows here at once; one with another host arrives
    // later through `onGroup`.
    if (error == AVAHI_ERR_COLLISION) return rename();
    if (error == 0) error = avahi_entry_group_commit(group);
    if (error != 0) return setState(State::failed, avahi_strerror(error));
    // The commit only begins the registration; `onGroup` reports when it is established.
    setState(State::registering, name);
  }

  // Turns "Desk" into "Desk #2", for example. The group is reset before announcing because
  // `announce` returns early while it still has entries.
  void rename() {
    char* alternative = avahi_alternative_service_name(name.c_str());
    name = alternative;
    avahi_free(alternative);
    if (group) avahi_entry_group_reset(group);
    if (client) announce(client);
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState s, void* context) {
    auto* self = static_cast<Impl*>(context);
    switch (s) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->setState(State::established, self->name);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->rename();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->setState(State::failed, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      default:
        break;
    }
  }

  // `avahi_client_new` can call this before it returns, while the `client` field is still null, so
  // the argument is passed on instead.
  static void onClient(AvahiClient* c, AvahiClientState s, void* context) {
    auto* self = static_cast<Impl*>(context);
    switch (s) {
      case AVAHI_CLIENT_S_RUNNING:
        self->announce(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is not settled, so the service is withdrawn; the next running state finds
        // an empty group and adds it again.
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->setState(State::registering, avahi_strerror(AVAHI_ERR_NO_DAEMON));
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away: the group is gone with it; announce again on return.
        self->group = nullptr;
        if (avahi_client_errno(c) != AVAHI_ERR_DISCONNECTED) {
          self->setState(State::failed, avahi_strerror(avahi_client_errno(c)));
        }
        break;
    }
  }

  // Stopping the poll first ends its thread, so no callback runs while the client is freed, and
  // the client goes before the poll it uses. It must not run on the poll thread, so a state
  // handler must not call `stop`.
  void shutdown() {
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees the group too
    client = nullptr;
    group = nullptr;
    if (poll) avahi_threaded_poll_free(poll);
    poll = nullptr;
  }
};

BonjourAdvertiser::BonjourAdvertiser(std::string serviceName, uint16_t port, BonjourTXTRecord txtRecord,
                                     std::string serviceType)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(serviceName);
  impl_->type = std::move(serviceType);
  impl_->port = port;
  impl_->txt = std::move(txtRecord);
}

// Stopping a started advertiser calls the handler with idle, so whatever the handler uses must
// still exist.
BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

void BonjourAdvertiser::setStateHandler(StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void BonjourAdvertiser::start() {
  if (impl_->poll) return;
  impl_->poll = avahi_threaded_poll_new();
  if (impl_->poll == nullptr) return impl_->setState(State::failed, "Failed to create the Avahi event loop");
  int error = 0;
  // With this flag a missing daemon is no error: the client enters the connecting state and waits.
  impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), AVAHI_CLIENT_NO_FAIL, &Impl::onClient,
                                   impl_.get(), &error);
  if (impl_->client == nullptr) {
    // Cleaning up before reporting leaves `poll` null, so `start` can be called again.
    impl_->shutdown();
    return impl_->setState(State::failed, avahi_strerror(error));
  }
  if (avahi_threaded_poll_start(impl_->poll) < 0) {
    impl_->shutdown();
    impl_->setState(State::failed, "Failed to start the Avahi event loop");
  }
}

// The record is stored even when nothing is announced, for the next `announce` to use. The mutex
// is released before the poll lock is taken: callbacks hold the poll lock and then take the mutex,
// so nesting them the other way could deadlock.
void BonjourAdvertiser::updateTXTRecord(BonjourTXTRecord txtRecord) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->txt = txtRecord;
  }
  if (impl_->poll == nullptr) return;
  avahi_threaded_poll_lock(impl_->poll);
  if (impl_->group && !avahi_entry_group_is_empty(impl_->group)) {
    auto list = listOf(txtRecord);
    const int error = avahi_entry_group_update_service_txt_strlst(
        impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), impl_->name.c_str(),
        impl_->type.c_str(), nullptr, list.get());
    if (error != 0) impl_->logger.error("Bonjour TXT update failed: {}", logPublic(std::string(avahi_strerror(error))));
  }
  avahi_threaded_poll_unlock(impl_->poll);
}

void BonjourAdvertiser::stop() {
  if (impl_->poll == nullptr) return;
  impl_->shutdown();
  // The poll thread has ended by now, so no late callback can overwrite idle.
  impl_->setState(State::idle, "");
}

BonjourAdvertiser::State BonjourAdvertiser::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// After a collision this differs from the requested name. The poll lock keeps `rename` from
// changing the string during the copy.
std::string BonjourAdvertiser::announcedName() const {
  if (impl_->poll == nullptr) return impl_->name;
  avahi_threaded_poll_lock(impl_->poll);
  std::string name = impl_->name;
  avahi_threaded_poll_unlock(impl_->poll);
  return name;
}

}  // namespace zanvo
