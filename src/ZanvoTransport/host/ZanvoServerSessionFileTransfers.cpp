// The host's half of file transfer for one viewer: where each message is
// handled (at once, on the receive path, or in the session's bounded inbox),
// listings and uploads through the service, each download as a task of its
// own under an optional credit window, and one audit sentence per step.
#include "ZanvoTransport/host/ZanvoServerSession.hpp"

#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "ZanvoTransport/files/OverlappedChunkSender.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

namespace asio = boost::asio;

namespace zanvo {

namespace {

using uuid = boost::uuids::uuid;
using C = ZanvoControlClientMessage;
using S = ZanvoControlServerMessage;

// At most one of the two is set: listings and downloads are known by their request ID, uploads,
// acknowledgements and cancellations by a transfer ID. Both stay empty for a message of another
// kind.
struct TransferIDs {
  std::optional<uuid> requestID;
  std::optional<uuid> transferID;
};

/// The identifiers a `transferError` about `message` carries.
TransferIDs transferIDs(const ZanvoControlClientMessage& message) {
  return std::visit(
      [](const auto& m) -> TransferIDs {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, C::ListDirectory> || std::is_same_v<T, C::DownloadFile>) {
          return {m.requestID, std::nullopt};
        } else if constexpr (std::is_same_v<T, C::UploadStart>) {
          return {std::nullopt, m.metadata.transferID};
        } else if constexpr (std::is_same_v<T, C::DownloadAck> || std::is_same_v<T, C::UploadChunk> ||
                             std::is_same_v<T, C::CancelTransfer>) {
          return {std::nullopt, m.transferID};
        } else {
          // Leaves both IDs empty, so `jobKey` gives no key and `handleFileTransferMessage`
          // ignores the message.
          return {};
        }
      },
      message.value);
}

/// The key a queued file job is tagged with (and cancelled by).
std::optional<uuid> jobKey(const ZanvoControlClientMessage& message) {
  const TransferIDs ids = transferIDs(message);
  // The start and the chunks of one upload share a key, the transfer ID, so a cancellation of that
  // ID covers whichever of them are still queued.
  return ids.requestID ? ids.requestID : ids.transferID;
}

bool isCancellationFailure(const std::exception_ptr& error) { return Task::isCancellation(error); }

constexpr std::string_view listingBusyText =
    "Another folder listing is still in progress. Try again when it has finished.";

/// What a dispatched file job may do; it holds the session only weakly, so
/// queued jobs never keep a closed session alive.
struct ServerFileDispatchContext {
  uuid clientID{};
  std::shared_ptr<FileTransferService> service;
  // Ends without sending when the session is gone; a download's own `sendControl` throws in that
  // case instead.
  std::function<asio::awaitable<void>(ZanvoControlServerMessage)> sendControl;
  std::function<asio::awaitable<void>(std::string)> onAudit;
  // Returns once the download's task has been started or refused, not when the download has ended.
  std::function<asio::awaitable<void>(uuid, std::string, std::optional<int64_t>)> startDownload;
  /// Runs an upload's answer (its sends and audits) after the answer before
  /// it, on the session; returns once that earlier answer has gone, so that
  /// the next chunk is written while this answer is, and the stream still
  /// holds the inbox back. Dropped when the session is gone.
  std::function<asio::awaitable<void>(asio::awaitable<void>)> answerInOrder;
};

using SharedDispatchContext = std::shared_ptr<const ServerFileDispatchContext>;

/// Everything one download task needs.
struct DownloadTransferRequest {
  uuid clientID{};
  uuid requestID{};
  std::string relativePath;
  std::shared_ptr<FileTransferService> service;
  // Ties the transfer ID issued by the service to the request ID, so that acknowledgements and
  // cancellations, which carry a transfer ID, find this download.
  std::function<asio::awaitable<void>(uuid)> registerTransferID;
  std::function<asio::awaitable<void>(ZanvoControlServerMessage)> sendControl;
  /// Writes a chunk already framed as message 252.
  std::function<asio::awaitable<void>(Bytes)> sendChunk;
  std::function<asio::awaitable<void>(std::string)> onAudit;
  // Null when the viewer gave no acknowledgement window or the host lacks the credits capability;
  // chunks are then not held back by acknowledgements.
  std::shared_ptr<FileTransferCreditWindow> credits;
};

/// Sends an answer; a failure to send is dropped (the broken stream is the
/// receive loop's to find).
asio::awaitable<void> sendQuietly(const ServerFileDispatchContext& context, ZanvoControlServerMessage message) {
  try {
    co_await context.sendControl(std::move(message));
  } catch (...) {
  }
}

/// An upload step failed: one audit sentence (`prefix` + the description)
/// and a `transferError` under the transfer ID.
asio::awaitable<void> auditAndReportUpload(const ServerFileDispatchContext& context, std::string prefix,
                                           uuid transferID, std::exception_ptr failure) {
  std::string sentence = prefix + describeFailure(failure);
  // The audit goes first, so the host hears of the failure even when the answer to the viewer
  // cannot be written.
  co_await context.onAudit(std::move(sentence));
  S error = S::TransferError{std::nullopt, transferID, describeFailure(failure), transferErrorCode(failure)};
  co_await sendQuietly(context, std::move(error));
}

asio::awaitable<void> handleUploadStart(FileUploadMetadata metadata, const ServerFileDispatchContext& context) {
  const uuid transferID = metadata.transferID;
  const std::string path = metadata.relativePath;
  UploadCommitResult result;
  std::exception_ptr failure;
  try {
    result = co_await context.service->beginUpload(metadata, context.clientID);
  } catch (...) {
    // C++ does not allow `co_await` inside a catch handler, so the exception is kept and dealt
    // with after the try block. The other handlers here follow the same pattern.
    failure = std::current_exception();
  }
  if (failure) {
    co_await auditAndReportUpload(context, "File upload blocked (" + path + "): ", transferID, failure);
    co_return;
  }
  std::string started = "File upload started: " + path + " (" + std::to_string(metadata.totalSize) + " bytes)";
  co_await context.onAudit(std::move(started));
  // An upload that still expects chunks gets no answer to its start; its acknowledgements come
  // from `acknowledgeChunk`. An upload the service already reports as completed is acknowledged
  // right here, under chunk index 0, because no chunk job will do it.
  if (!result.completed) co_return;
  try {
    S ack = S::UploadAck{transferID, 0, true, result.resolvedRelativePath};
    co_await context.sendControl(std::move(ack));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await auditAndReportUpload(context, "File upload blocked (" + path + "): ", transferID, failure);
    co_return;
  }
  std::string completed = "File upload completed: " + result.resolvedRelativePath.value_or(path);
  co_await context.onAudit(std::move(completed));
}

// An upload chunk's answers, run in order after the answers before them
// (each holds its context, since the chunk's job has ended by then).

asio::awaitable<void> refuseInvalidChunk(SharedDispatchContext context, uuid transferID) {
  S error =
      S::TransferError{std::nullopt, transferID, "Invalid base64 chunk payload", TransferErrorCode::integrityMismatch};
  co_await sendQuietly(*context, std::move(error));
}

// The parameters are taken by value because this body runs later, from the answer chain, when the
// variables of the chunk's job no longer exist.
asio::awaitable<void> reportFailedChunk(SharedDispatchContext context, uuid transferID, std::exception_ptr failure) {
  co_await auditAndReportUpload(*context, "File upload failed: ", transferID, std::move(failure));
}

asio::awaitable<void> acknowledgeChunk(SharedDispatchContext context, uuid transferID, uint32_t chunkIndex,
                                       UploadCommitResult result) {
  std::exception_ptr failure;
  try {
    S ack = S::UploadAck{transferID, chunkIndex, result.completed, result.resolvedRelativePath};
    co_await context->sendControl(std::move(ack));
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers a failed write of the acknowledgement, not a chunk the service rejected; that goes
  // through `reportFailedChunk`.
  if (failure) {
    co_await auditAndReportUpload(*context, "File upload failed: ", transferID, failure);
    co_return;
  }
  // True for the chunk that finished the upload. The sentence follows the acknowledgement, so it
  // is left out when that could not be sent, and it names the transfer ID when the service gave no
  // path.
  if (result.completed) {
    std::string committed = "File upload verified (SHA-256) and committed: " +
                            result.resolvedRelativePath.value_or(uuidText(transferID));
    co_await context->onAudit(std::move(committed));
  }
}

/// `data`: the chunk's bytes, nothing when its text was not Base64. Returns
/// once the chunk is written and the answer before its own has gone.
asio::awaitable<void> handleUploadChunk(uuid transferID, uint32_t chunkIndex, std::optional<Bytes> data,
                                        const SharedDispatchContext& context) {
  if (!data) {
    // The upload is aborted before the refusal is queued, so the service has dealt with it by the
    // time the viewer reads the error. A chunk that decoded to zero bytes does not come here: it
    // holds a value and goes on to the service.
    co_await context->service->abortUpload(transferID);
    asio::awaitable<void> refusal = refuseInvalidChunk(context, transferID);
    co_await context->answerInOrder(std::move(refusal));
    co_return;
  }
  UploadCommitResult result;
  std::exception_ptr failure;
  try {
    result = co_await context->service->appendUploadChunk(transferID, chunkIndex, std::move(*data));
  } catch (...) {
    failure = std::current_exception();
  }
  // An Asio awaitable does not run until it is awaited, so this line only prepares the answer. It
  // is destroyed unrun if the session has gone. `result` is moved from only when there was no
  // failure.
  asio::awaitable<void> answer = failure ? reportFailedChunk(context, transferID, failure)
                                         : acknowledgeChunk(context, transferID, chunkIndex, std::move(result));
  co_await context->answerInOrder(std::move(answer));
}

asio::awaitable<void> handleListDirectory(C::ListDirectory request, const ServerFileDispatchContext& context) {
  std::exception_ptr failure;
  try {
    DirectoryListingPage page = co_await context.service->listDirectory(
        request.requestID, request.relativePath, request.cursor, request.limit,
        FileTransferService::listingPayloadBudget, context.clientID, std::chrono::system_clock::now());
    S listing = S::DirectoryListing{request.requestID, request.relativePath, std::move(page.entries),
                                    std::move(page.nextCursor)};
    // Sending is inside the try block, so a page that was read but could not be written is audited
    // as blocked too.
    co_await context.sendControl(std::move(listing));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::string blocked = "File list blocked (" + request.relativePath + "): " + describeFailure(failure);
  co_await context.onAudit(std::move(blocked));
  S error = S::TransferError{request.requestID, std::nullopt, describeFailure(failure), transferErrorCode(failure)};
  co_await sendQuietly(context, std::move(error));
}

/// Listings and uploads through the service, downloads handed to their own
/// task. Never fails: every failure becomes an audit sentence and a
/// `transferError`.
asio::awaitable<void> dispatchFileTransferMessage(ZanvoControlClientMessage message, std::optional<Bytes> decodedChunk,
                                                  SharedDispatchContext shared) {
  // The reference stays valid across the awaits below because the parameter `shared` lives in this
  // coroutine's frame.
  const ServerFileDispatchContext& context = *shared;
  if (auto* list = std::get_if<C::ListDirectory>(&message.value)) {
    co_await handleListDirectory(std::move(*list), context);
  } else if (auto* download = std::get_if<C::DownloadFile>(&message.value)) {
    const uuid requestID = download->requestID;
    const std::optional<int64_t> window = download->acknowledgementWindow;
    std::string path = std::move(download->relativePath);
    // Awaits the launch only, so the inbox can go on to its next job while the download is
    // running.
    co_await context.startDownload(requestID, std::move(path), window);
  } else if (auto* start = std::get_if<C::UploadStart>(&message.value)) {
    co_await handleUploadStart(std::move(start->metadata), context);
  } else if (auto* chunk = std::get_if<C::UploadChunk>(&message.value)) {
    const uuid transferID = chunk->transferID;
    const uint32_t index = chunk->chunkIndex;
    // Bytes the chunk reader has already decoded are used as they are. Otherwise the text is
    // decoded here, and text that is not strict Base64 gives nothing, which `handleUploadChunk`
    // refuses.
    std::optional<Bytes> data = decodedChunk ? std::move(decodedChunk) : StrictBase64::decode(chunk->dataBase64);
    chunk->dataBase64 = {};
    co_await handleUploadChunk(transferID, index, std::move(data), shared);
  }
}

/// One download from preparation to its last chunk. Never fails: a
/// cancellation is audited, any other failure audited and reported.
asio::awaitable<void> runDownload(DownloadTransferRequest request) {
  // By default Asio makes a `co_await` throw once the coroutine has been cancelled. With that
  // turned off, cancellation shows at the explicit `throwIfCancelled` checks or as the failure of
  // an awaited operation.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<uuid> transferID;
  std::exception_ptr failure;
  try {
    co_await throwIfCancelled();
    PreparedDownload prepared =
        co_await request.service->prepareDownload(request.clientID, request.requestID, request.relativePath);
    // Recorded before the next cancellation check: if that check throws, the cleanup below still
    // knows which prepared download to close.
    transferID = prepared.metadata.transferID;
    co_await throwIfCancelled();
    // Must come before `DownloadStart` is sent. The viewer learns the transfer ID from that
    // message, and an acknowledgement arriving before the ID is registered would find no window
    // and be ignored.
    co_await request.registerTransferID(*transferID);
    std::string started = "File download started: " + request.relativePath + " (" +
                          std::to_string(prepared.metadata.totalSize) + " bytes)";
    co_await request.onAudit(std::move(started));
    // Read before the metadata is moved into the start message.
    const uint32_t totalChunks = prepared.metadata.totalChunks;
    S start = S::DownloadStart{std::move(prepared.metadata)};
    co_await request.sendControl(std::move(start));
    const uuid id = *transferID;
    ChunkSendSteps steps;
    // The steps refer to `request` in this coroutine's frame, which outlives them because
    // `sendChunksOverlapped` is awaited here to its end.
    steps.prepare = [&request, id](uint32_t index) -> asio::awaitable<Bytes> {
      co_await throwIfCancelled();
      Bytes data = co_await request.service->readDownloadChunk(id, index);
      // A second check after the read, so a chunk whose download was cancelled in the meantime is
      // not encoded.
      co_await throwIfCancelled();
      // Written straight into its message 252, off the session's strand.
      co_return ControlChunkCodec::encodeMessage(ControlChunkCodec::Case::downloadChunk, id, index, data);
    };
    steps.admit = [&request](uint32_t) -> asio::awaitable<void> {
      co_await throwIfCancelled();
      // With a window, the chunk must obtain credit before it is admitted, and
      // `handleFileTransferMessage` feeds the viewer's acknowledgements into that same window.
      if (request.credits) co_await request.credits->reserve();
    };
    steps.send = request.sendChunk;
    // Each chunk's write is awaited through a task whose end is posted back
    // here, so the other downloads and the session's own work get their turn
    // between chunks.
    co_await sendChunksOverlapped(totalChunks, steps);
  } catch (...) {
    failure = std::current_exception();
  }
  // What follows must run even when the task was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  // Reached after success, failure and cancellation alike. It is skipped when preparation failed,
  // since no transfer ID was issued then.
  if (transferID) co_await request.service->closeDownload(*transferID);
  if (!failure) co_return;
  // A cancelled download is audited but sends the viewer no `transferError`.
  if (isCancellationFailure(failure)) {
    std::string cancelled = "File download cancelled: " + request.relativePath;
    co_await request.onAudit(std::move(cancelled));
    co_return;
  }
  std::string blocked = "File download blocked (" + request.relativePath + "): " + describeFailure(failure);
  co_await request.onAudit(std::move(blocked));
  try {
    // The transfer ID is empty when preparation failed; the request ID still lets the viewer match
    // the error to its request.
    S error = S::TransferError{request.requestID, transferID, describeFailure(failure), transferErrorCode(failure)};
    co_await request.sendControl(std::move(error));
  } catch (...) {
  }
}

/// Audit sentences as host events. The sink holds the handler itself, so
/// sentences still leave once the session has closed.
std::function<asio::awaitable<void>(std::string)> auditSink(ServerEventHandler handler,
                                                            asio::any_io_executor executor) {
  return [handler = std::move(handler), executor = std::move(executor)](std::string sentence) -> asio::awaitable<void> {
    if (!handler) co_return;
    ZanvoServerEvent audit = ZanvoServerEvent::FileTransferAudit{std::move(sentence)};
    co_await deliverServerEvent(handler, std::move(audit), executor);
  };
}

/// Takes the window stored under `id` out of `windows` (none when absent).
std::shared_ptr<FileTransferCreditWindow> takeWindow(
    std::map<uuid, std::shared_ptr<FileTransferCreditWindow>>& windows, const uuid& id) {
  // A window may be stored under both a request ID and a transfer ID; this removes just the one
  // entry. Taking it out before it is failed means the map is already up to date when the caller
  // suspends.
  auto found = windows.find(id);
  if (found == windows.end()) return nullptr;
  auto window = std::move(found->second);
  windows.erase(found);
  return window;
}

asio::awaitable<void> failWindow(const std::shared_ptr<FileTransferCreditWindow>& window) {
  // Accepts null, so callers can pass on what `takeWindow` returned without checking it.
  if (!window) co_return;
  std::exception_ptr cancelled = std::make_exception_ptr(CancellationError());
  co_await window->fail(cancelled);
}

}  // namespace

// ---------------------------------------------------------------------------
// Intake

asio::awaitable<void> ZanvoServerSession::handleFileTransferMessage(ZanvoControlClientMessage message,
                                                                   std::optional<Bytes> decodedChunk) {
  // Acknowledgements skip the inbox because a running download may be waiting for the credit they
  // bring; behind queued jobs they would arrive late. One for an unknown transfer is ignored.
  if (const auto* ack = std::get_if<C::DownloadAck>(&message.value)) {
    auto window = downloadCredits_.find(ack->transferID);
    if (window != downloadCredits_.end()) {
      // The copy keeps the window alive while `acknowledge` is suspended, since other work on the
      // strand may erase the map entry meanwhile.
      auto credits = window->second;
      co_await credits->acknowledge(ack->chunkIndex);
    }
    co_return;
  }
  // Handled at once as well, so that a cancellation overtakes the queued jobs it is meant to
  // remove.
  if (const auto* cancel = std::get_if<C::CancelTransfer>(&message.value)) {
    co_await handleCancelTransfer(cancel->transferID);
    co_return;
  }
  const std::optional<uuid> key = jobKey(message);
  if (!key) co_return;
  if (!fileTransferService_) {
    // A failed answer ends the session like any failed write.
    const TransferIDs ids = transferIDs(message);
    const S refusal = S::TransferError{ids.requestID, ids.transferID, "File transfer is disabled on this host",
                                       TransferErrorCode::policyDenied};
    co_await writeControl(refusal);
    co_return;
  }
  // Chunks of a cancelled upload may still be on their way; they are dropped without an answer.
  if (cancelledFileTransfers_.contains(*key)) co_return;
  const auto* listing = std::get_if<C::ListDirectory>(&message.value);
  const bool fullListing = listing && !listing->cursor;
  // While listing A, without a cursor, is queued or running, a listing B without a cursor is
  // refused here, but a listing C that carries a cursor is queued as usual.
  if (fullListing && fullListingInFlight_) {
    std::string sentence = "File list blocked (" + listing->relativePath + "): " + std::string(listingBusyText);
    // Named: the sink is a capturing coroutine lambda, and must outlive its call.
    auto audit = auditSink(onEventCallback_, strand());
    asio::awaitable<void> auditing = audit(std::move(sentence));
    co_await std::move(auditing);
    // A failed answer ends the session like any failed write.
    const S refusal =
        S::TransferError{listing->requestID, std::nullopt, std::string(listingBusyText), TransferErrorCode::policyDenied};
    co_await writeControl(refusal);
    co_return;
  }

  std::weak_ptr<ZanvoServerSession> weak = weak_from_this();
  auto shared = std::make_shared<ServerFileDispatchContext>();
  ServerFileDispatchContext& context = *shared;
  context.clientID = info_.id;
  context.service = fileTransferService_;
  // The lambdas hold the session weakly and lock it for one call at a time, so a queued job whose
  // session has gone simply does nothing here.
  context.sendControl = [weak](S answer) -> asio::awaitable<void> {
    if (auto session = weak.lock()) co_await session->sendFileControl(std::move(answer));
  };
  context.onAudit = auditSink(onEventCallback_, strand());
  context.startDownload = [weak, service = fileTransferService_](uuid requestID, std::string path,
                                                                 std::optional<int64_t> window) -> asio::awaitable<void> {
    auto session = weak.lock();
    if (!session) co_return;
    asio::awaitable<void> start = session->startDownload(requestID, std::move(path), service, window);
    // The job does not run on the session's strand, while `startDownload` reads and changes the
    // download maps, so its body is moved there.
    co_await session->onStrand(std::move(start));
  };
  context.answerInOrder = [weak](asio::awaitable<void> answer) -> asio::awaitable<void> {
    auto session = weak.lock();
    if (!session) co_return;
    co_await session->queueFileAnswer(std::move(answer));
  };

  if (const auto* start = std::get_if<C::UploadStart>(&message.value)) {
    // Marked before the start is dispatched, so the start and the chunks after it take the same
    // inline path and keep their order. The mark lasts until a completed acknowledgement, a
    // `transferError` for this upload, or a cancellation.
    if (!start->metadata.acknowledgementWindow) legacyUploads_.insert(*key);
  }
  // A listing always queues, even under the ID of an upload served inline.
  if (!listing && legacyUploads_.contains(*key)) {
    // A viewer without a window is held back by the byte stream itself.
    co_await dispatchFileTransferMessage(std::move(message), std::move(decodedChunk), std::move(shared));
    co_return;
  }
  const uuid tag = *key;
  // Cleared by the job when it ends, or by a cancellation that drops it.
  if (fullListing) fullListingInFlight_ = tag;
  // Shared, so that the queue's copyable job moves the chunk's bytes out
  // once rather than copying them.
  auto request = std::make_shared<std::pair<ZanvoControlClientMessage, std::optional<Bytes>>>(
      std::move(message), std::move(decodedChunk));
  BoundedFileInbox::Work work = [weak, tag, fullListing, request,
                                 context = SharedDispatchContext(std::move(shared))]() -> asio::awaitable<void> {
    auto session = weak.lock();
    if (!session) co_return;
    // Asked when the job runs, not when it was queued, because the session may have closed or the
    // viewer may have cancelled in between.
    const bool mayRun = co_await session->fileJobMayRun(tag);
    // Released before the dispatch, which may wait long for the service, so the job does not keep
    // the session alive during that time.
    session.reset();
    if (mayRun) co_await dispatchFileTransferMessage(std::move(request->first), std::move(request->second), context);
    // Reached even when the job was not allowed to run; otherwise a skipped full listing would
    // leave `fullListingInFlight_` set and block later ones.
    if (!fullListing) co_return;
    if (auto again = weak.lock()) co_await again->endFullListing(tag);
  };
  // The full-listing mark is set before this await. Set afterwards, it could follow a job that had
  // already ended and cleared it, and it would then stay set.
  const bool queued = co_await fileInbox_->enqueue(tag, std::move(work));
  // A full queue is thrown to the caller rather than answered with a `transferError`.
  if (!queued) throw FileTransferError::ioFailed("File receiver queue overflow");
}

asio::awaitable<void> ZanvoServerSession::endFullListing(uuid requestID) {
  auto self = shared_from_this();
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine frame. Captures would die with the temporary lambda before the strand runs the body.
  asio::awaitable<void> end = [](std::shared_ptr<ZanvoServerSession> s, uuid id) -> asio::awaitable<void> {
    // The comparison protects a newer listing. If A is cancelled while running, the slot is freed
    // and B may take it; when A's job ends later, its ID no longer matches and B's mark stays.
    if (s->fullListingInFlight_ == id) s->fullListingInFlight_.reset();
    co_return;
  }(self, requestID);
  co_await onStrand(std::move(end));
}

asio::awaitable<bool> ZanvoServerSession::fileJobMayRun(uuid key) {
  auto self = shared_from_this();
  asio::awaitable<bool> check = [](std::shared_ptr<ZanvoServerSession> s, uuid k) -> asio::awaitable<bool> {
    // Both values belong to the strand, so a job running elsewhere has to ask for them through
    // this check.
    co_return !s->isClosed_ && !s->cancelledFileTransfers_.contains(k);
  }(self, key);
  const bool mayRun = co_await onStrand(std::move(check));
  co_return mayRun;
}

asio::awaitable<void> ZanvoServerSession::sendFileControl(ZanvoControlServerMessage message) {
  return onStrand(sendFileControlBody(std::move(message)));
}

asio::awaitable<void> ZanvoServerSession::sendFileControlBody(ZanvoControlServerMessage message) {
  auto self = shared_from_this();
  if (const auto* error = std::get_if<S::TransferError>(&message.value)) {
    // Forgotten before the write, which may suspend, so the set is up to date by the time the
    // viewer can react to the answer. An error with only a request ID, as for a listing, ends no
    // upload.
    if (error->transferID) legacyUploads_.erase(*error->transferID);
  } else if (const auto* ack = std::get_if<S::UploadAck>(&message.value)) {
    // An acknowledgement of a chunk in the middle leaves the upload on the inline path.
    if (ack->completed) legacyUploads_.erase(ack->transferID);
  }
  co_await writeControl(message);
}

asio::awaitable<void> ZanvoServerSession::queueFileAnswer(asio::awaitable<void> answer) {
  return onStrand(queueFileAnswerBody(std::move(answer)));
}

asio::awaitable<void> ZanvoServerSession::queueFileAnswerBody(asio::awaitable<void> answer) {
  auto self = shared_from_this();
  // From here to the storing of the new task nothing suspends, so two callers on the strand cannot
  // take the same predecessor, and the chain stays a single line.
  std::shared_ptr<Task> previous = std::move(lastFileAnswer_);
  // The first answer has no predecessor; an empty task stands in for it.
  if (!previous) previous = std::make_shared<Task>();
  auto chained = [](std::shared_ptr<Task> before, asio::awaitable<void> step) -> asio::awaitable<void> {
    co_await before->wait();
    // Drops the finished predecessor before this answer runs, so a long upload does not keep a
    // growing chain of ended tasks.
    before.reset();
    co_await std::move(step);
  };
  asio::awaitable<void> body = chained(previous, std::move(answer));
  lastFileAnswer_ = std::make_shared<Task>(Task::start(strand(), std::move(body)));
  // Waits for the previous answer, not for the one just started. With chunk 5 written, its
  // acknowledgement is started and this returns once that of chunk 4 has run; chunk 6 can then be
  // written while 5 is still being acknowledged. Uploads thus stay at most about one answer ahead.
  co_await previous->wait();
}

asio::awaitable<void> ZanvoServerSession::waitForFileAnswers() {
  // Waiting for the last answer covers the earlier ones, since each waits for the one before. The
  // copy keeps this task alive if a newer answer replaces it meanwhile; that newer one is not
  // waited for.
  auto last = lastFileAnswer_;
  if (last) co_await last->wait();
}

asio::awaitable<void> ZanvoServerSession::handleCancelTransfer(uuid id) {
  // Bounds the memory a viewer can take up with cancellations. With 256 IDs stored, the next
  // cancellation empties the set and leaves just its own ID; messages for the forgotten IDs are no
  // longer dropped.
  if (cancelledFileTransfers_.size() > 255) cancelledFileTransfers_.clear();
  // Inserted before the first await, so a job that leaves the queue while `removeQueued` is
  // pending is still stopped by `fileJobMayRun`.
  cancelledFileTransfers_.insert(id);
  legacyUploads_.erase(id);
  co_await fileInbox_->removeQueued(id);
  // A cancelled listing that was still queued is gone with it.
  if (fullListingInFlight_ == id) fullListingInFlight_.reset();
  co_await cancelDownload(id);
  if (auto service = fileTransferService_) {
    // Off the receive path: the service may be busy with another viewer.
    auto cleanUp = [](std::shared_ptr<FileTransferService> s, uuid transferID) -> asio::awaitable<void> {
      // Keeps a cancellation of this clean-up task from making an await throw between the two
      // steps. The ID goes to both because the message does not say whether it names a download or
      // an upload.
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await s->closeDownload(transferID);
      co_await s->abortUpload(transferID);
    };
    // Finished handles are cleared out whenever a new one is added here; otherwise the list would
    // grow with each cancellation.
    std::erase_if(endedDownloadTasks_, [](const Task& task) { return !task.isRunning(); });
    endedDownloadTasks_.push_back(Task::start(asio::make_strand(strand().get_inner_executor()), cleanUp(service, id)));
  }
}

// ---------------------------------------------------------------------------
// Downloads

asio::awaitable<void> ZanvoServerSession::startDownload(uuid requestID, std::string relativePath,
                                                        std::shared_ptr<FileTransferService> service,
                                                        std::optional<int64_t> acknowledgementWindow) {
  auto self = shared_from_this();
  std::erase_if(endedDownloadTasks_, [](const Task& task) { return !task.isRunning(); });
  // Four downloads may run at once, so with four active a fifth is refused. A request ID already
  // in use is refused too, because storing a second task under it would replace, and so cancel,
  // the running one.
  if (activeDownloadTasks_.size() > 3 || activeDownloadTasks_.contains(requestID)) {
    try {
      const S refusal =
          S::TransferError{requestID, std::nullopt, "Too many active downloads", TransferErrorCode::policyDenied};
      co_await writeControl(refusal);
    } catch (...) {
    }
    co_return;
  }
  // The session may have closed after the job's own check. A task started now would be missed by
  // `closeFileTransfers`, which may already have run.
  if (isClosed_) co_return;
  std::shared_ptr<FileTransferCreditWindow> credits;
  // Credits need both sides: the host's capability and a window from the viewer.
  if (capabilities_.fileTransferCredits && acknowledgementWindow) {
    credits = FileTransferCreditWindow::make(strand().get_inner_executor(), *acknowledgementWindow,
                                             timings_.fileCreditTimeout);
    // Stored under the request ID for now, as the transfer ID is not known until the service has
    // prepared the download.
    downloadCredits_[requestID] = credits;
  }
  std::weak_ptr<ZanvoServerSession> weak = weak_from_this();
  DownloadTransferRequest request;
  request.clientID = info_.id;
  request.requestID = requestID;
  request.relativePath = std::move(relativePath);
  request.service = std::move(service);
  request.registerTransferID = [weak, requestID](uuid transferID) -> asio::awaitable<void> {
    if (auto session = weak.lock()) co_await session->registerDownload(requestID, transferID);
  };
  request.sendControl = [weak](S message) -> asio::awaitable<void> {
    auto session = weak.lock();
    // Throws instead of returning, so that a download whose session has gone stops rather than
    // reading on through the file.
    if (!session) throw TransportError::connectionClosed();
    co_await session->sendControl(std::move(message));
  };
  request.sendChunk = [weak](Bytes message) -> asio::awaitable<void> {
    auto session = weak.lock();
    if (!session) throw TransportError::connectionClosed();
    co_await session->sendEncodedControl(std::move(message));
  };
  request.onAudit = auditSink(onEventCallback_, strand());
  request.credits = credits;
  // The session owns this task, so the task holds the session weakly; a strong reference would let
  // a running download keep its own owner alive.
  auto body = [](DownloadTransferRequest r, std::weak_ptr<ZanvoServerSession> w) -> asio::awaitable<void> {
    const uuid id = r.requestID;
    co_await runDownload(std::move(r));
    if (auto session = w.lock()) co_await session->finishDownload(id);
  };
  // Each download runs on a strand of its own over the same executor, so reading and encoding do
  // not occupy the session's strand. Nothing suspends between the limit check and this store, so
  // the count cannot change in between.
  activeDownloadTasks_[requestID] =
      Task::start(asio::make_strand(strand().get_inner_executor()), body(std::move(request), weak));
}

asio::awaitable<void> ZanvoServerSession::registerDownload(uuid requestID, uuid transferID) {
  return onStrand(registerDownloadBody(requestID, transferID));
}

asio::awaitable<void> ZanvoServerSession::registerDownloadBody(uuid requestID, uuid transferID) {
  auto self = shared_from_this();
  downloadIDByRequestID_[requestID] = transferID;
  auto window = downloadCredits_.find(requestID);
  // Both keys share one window: acknowledgements look it up by transfer ID, while a cancellation
  // may name either.
  if (window != downloadCredits_.end()) downloadCredits_[transferID] = window->second;
  co_return;
}

asio::awaitable<void> ZanvoServerSession::cancelDownload(uuid id) {
  auto stopTask = [this](uuid key) {
    auto task = activeDownloadTasks_.find(key);
    if (task == activeDownloadTasks_.end()) return;
    // Cancelling only asks the task to stop. Its handle moves to the ended list because the body
    // still has to close the download and write its audit.
    task->second.cancel();
    endedDownloadTasks_.push_back(std::move(task->second));
    activeDownloadTasks_.erase(task);
  };
  std::shared_ptr<FileTransferCreditWindow> window = takeWindow(downloadCredits_, id);
  co_await failWindow(window);
  stopTask(id);
  // Handles an ID that is a transfer ID. For request R with transfer T, cancelling T finds no task
  // under T, but this loop finds R and stops its task. Cancelling R stops the task above, and the
  // loop matches nothing; the entries for T are left to `finishDownloadBody`.
  for (auto entry = downloadIDByRequestID_.begin(); entry != downloadIDByRequestID_.end(); ++entry) {
    if (entry->second != id) continue;
    // Copied before the entry is erased, since the key is destroyed with it.
    const uuid requestID = entry->first;
    downloadIDByRequestID_.erase(entry);
    std::shared_ptr<FileTransferCreditWindow> requestWindow = takeWindow(downloadCredits_, requestID);
    co_await failWindow(requestWindow);
    stopTask(requestID);
    // The iterator was invalidated by the erase, so the loop must not advance.
    break;
  }
}

asio::awaitable<void> ZanvoServerSession::finishDownload(uuid requestID) {
  return onStrand(finishDownloadBody(requestID));
}

asio::awaitable<void> ZanvoServerSession::finishDownloadBody(uuid requestID) {
  auto self = shared_from_this();
  if (auto task = activeDownloadTasks_.find(requestID); task != activeDownloadTasks_.end()) {
    // This runs inside that task: keep its handle until the body returned.
    endedDownloadTasks_.push_back(std::move(task->second));
    activeDownloadTasks_.erase(task);
  }
  // After a cancellation the window may already be gone; `takeWindow` then returns null and
  // nothing is failed.
  std::shared_ptr<FileTransferCreditWindow> window = takeWindow(downloadCredits_, requestID);
  co_await failWindow(window);
  if (auto mapped = downloadIDByRequestID_.find(requestID); mapped != downloadIDByRequestID_.end()) {
    // Removes the second key of the window failed above, so it need not be failed again.
    downloadCredits_.erase(mapped->second);
    downloadIDByRequestID_.erase(mapped);
  }
}

// ---------------------------------------------------------------------------
// Close

asio::awaitable<void> ZanvoServerSession::closeFileTransfers() {
  for (auto& [requestID, task] : activeDownloadTasks_) {
    task.cancel();
    // The handles are kept because the cancelled bodies are still running their last steps.
    endedDownloadTasks_.push_back(std::move(task));
  }
  activeDownloadTasks_.clear();
  co_await fileInbox_->close();
  // Moved out first, because the awaits below let other work on the strand change the map, which
  // would disturb the loop. The `clear` that follows gives the moved-from map a defined, empty
  // state.
  auto windows = std::move(downloadCredits_);
  downloadCredits_.clear();
  downloadIDByRequestID_.clear();
  // A window registered under both its IDs appears twice here and is failed once for each.
  for (auto& [id, window] : windows) co_await failWindow(window);
}

asio::awaitable<void> ZanvoServerSession::removeFileTransfers() {
  // The service is shared between viewers, so what this one leaves behind is removed by its client
  // ID.
  if (fileTransferService_) co_await fileTransferService_->removeTransfers(info_.id);
}

}  // namespace zanvo
