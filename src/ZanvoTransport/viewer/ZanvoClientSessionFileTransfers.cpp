// The viewer's side of file transfer: folder listings, downloads assembled
// and verified off the session, uploads under a credit window that count
// only once the host confirmed its verified commit, and cancellation.
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"
#include "ZanvoTransport/files/DownloadFileName.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "ZanvoTransport/files/FileUploadReader.hpp"
#include "ZanvoTransport/files/OverlappedChunkSender.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <system_error>

namespace asio = boost::asio;

namespace zanvo {

namespace {

using uuid = boost::uuids::uuid;
using E = ZanvoClientSessionEvent;
using M = ZanvoControlServerMessage;
using C = ZanvoControlClientMessage;

// The limit, 256 MiB, also bounds the chunk count: 268435456 / 65536 is 4096, far inside the
// uint32_t that carries it in the upload's metadata. A file of exactly this size is accepted and
// one byte more is refused.
constexpr int64_t maxUploadBytes = 268435456;
constexpr int64_t uploadChunkBytes = 65536;
// Counted in chunks, not bytes: eight chunks of 65536 bytes make 524288 bytes. The same number is
// asked of the host for downloads when it supports credits.
constexpr int64_t uploadWindow = 8;

// "docs/a.txt" gives "a.txt", a path without a slash comes back whole, and a trailing slash gives
// an empty string. Only '/' separates, so a backslash stays part of the name.
std::string lastPathComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Tests and erases in one step, so a request ID can be spent once: a second start or error naming
// the same request finds nothing and gets false.
bool ZanvoClientSession::takeOutstandingDownloadRequest(const uuid& requestID) {
  auto found = outstandingDownloadRequestIDs_.find(requestID);
  if (found == outstandingDownloadRequestIDs_.end()) return false;
  outstandingDownloadRequestIDs_.erase(found);
  return true;
}

// Made on first use and shared by later transfers. Teardown tests the member directly instead of
// calling this, so that ending a session that never needed a worker does not create one.
std::shared_ptr<ClientDownloadWorker> ZanvoClientSession::downloadWorker() {
  // File writes and hashing run on the CPU pool, never on the I/O threads.
  if (!downloadWorker_) downloadWorker_ = std::make_shared<ClientDownloadWorker>(decodeExecutor_, downloadStagingParent_);
  return downloadWorker_;
}

// Carries cancel and download acknowledgement messages. A failed send is dropped here so that the
// caller goes on to its remaining cleanup and events instead of leaving them half done.
asio::awaitable<void> ZanvoClientSession::sendQuietly(ZanvoControlClientMessage message) {
  try {
    co_await sendControlMessageBody(std::move(message));
  } catch (...) {
    // The transfer is settled locally already.
  }
}

// ---------------------------------------------------------------------------
// Requests

asio::awaitable<void> ZanvoClientSession::listDirectory(uuid requestID, std::string relativePath,
                                                        std::optional<std::string> cursor,
                                                        std::optional<int64_t> limit) {
  // The public entry points only wrap a body for the session's strand, where the transfer maps and
  // sets are used without a lock. The arguments are taken by value because the body starts later,
  // when the caller's own objects may be gone.
  return onStrand(listDirectoryBody(requestID, std::move(relativePath), std::move(cursor), limit));
}

asio::awaitable<void> ZanvoClientSession::listDirectoryBody(uuid requestID, std::string relativePath,
                                                            std::optional<std::string> cursor,
                                                            std::optional<int64_t> limit) {
  // Keeps the session alive across the suspensions below, even if its last outside owner lets go
  // meanwhile.
  auto self = shared_from_this();
  C request = C::ListDirectory{requestID, std::move(relativePath), std::move(cursor), limit};
  co_await sendControlMessageBody(std::move(request));
}

asio::awaitable<void> ZanvoClientSession::downloadFile(uuid requestID, std::string relativePath) {
  return onStrand(downloadFileBody(requestID, std::move(relativePath)));
}

asio::awaitable<void> ZanvoClientSession::downloadFileBody(uuid requestID, std::string relativePath) {
  auto self = shared_from_this();
  // A request ID used again after a cancellation starts afresh; with the old mark left in place,
  // handleDownloadStart would refuse the new download.
  cancelledDownloadRequestIDs_.erase(requestID);
  // Registered before the send suspends, so that a start arriving before this coroutine resumes is
  // already known as requested.
  outstandingDownloadRequestIDs_.insert(requestID);
  std::optional<int64_t> window;
  // The window is left out when the host has not announced credits. finishDownloadChunk makes the
  // same test before it acknowledges a chunk; the two must agree, or a host that counts credits
  // would wait for acknowledgements that never come.
  if (activeHello_ && activeHello_->capabilities.fileTransferCredits) window = uploadWindow;
  C request = C::DownloadFile{requestID, std::move(relativePath), window};
  co_await sendControlMessageBody(std::move(request));
}

asio::awaitable<void> ZanvoClientSession::cancelTransfer(uuid transferID) {
  return onStrand(cancelTransferBody(transferID));
}

asio::awaitable<void> ZanvoClientSession::cancelTransferBody(uuid transferID) {
  auto self = shared_from_this();
  co_await cancelTransferNow(transferID);
}

asio::awaitable<void> ZanvoClientSession::cancelTransferNow(uuid transferID) {
  // The steps below settle shared state and must all run, even when the caller is itself being
  // cancelled. Without this the next co_await could throw and leave the upload's waiter suspended.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Marked before the first suspension, so that chunk steps already running see the ended transfer
  // when they next check and report nothing more for it.
  markTransferTerminal(transferID);
  // The ID may be that of a download request whose start has not arrived yet. handleDownloadStart
  // looks the request ID up in this set and turns the late start down.
  cancelledDownloadRequestIDs_.insert(transferID);
  co_await fileInbox_->removeQueued(transferID);
  if (auto upload = activeUploads_.find(transferID); upload != activeUploads_.end()) {
    // Moved out and erased before anything is awaited: no iterator is held across a suspension,
    // and no other path can find the record and resume the same waiter a second time.
    ActiveClientUpload record = std::move(upload->second);
    activeUploads_.erase(upload);
    record.isCancelled = true;
    if (record.completionWaiter) record.completionWaiter->resumeThrowing(CancellationError());
    std::exception_ptr cancelled = std::make_exception_ptr(CancellationError());
    // Wakes a sender suspended in reserve, which would otherwise sit there until its credit
    // timeout.
    if (record.credits) co_await record.credits->fail(cancelled);
  }
  auto worker = downloadWorker();
  co_await worker->cancel(transferID);
  C cancel = C::CancelTransfer{transferID};
  co_await sendQuietly(std::move(cancel));
}

// ---------------------------------------------------------------------------
// The host's messages

asio::awaitable<void> ZanvoClientSession::handleFileTransferControl(ZanvoControlServerMessage message) {
  // Listings, acknowledgements and errors are handled at once, while download starts and chunks go
  // through the inbox and keep their order there. Scalars are copied out and strings moved out of
  // the message before the handler is awaited.
  if (auto* listing = std::get_if<M::DirectoryListing>(&message.value)) {
    E listed = E::DirectoryListed{listing->requestID, std::move(listing->relativePath), std::move(listing->entries),
                                  std::move(listing->nextCursor)};
    co_await deliver(std::move(listed));
  } else if (auto* ack = std::get_if<M::UploadAck>(&message.value)) {
    const uuid transferID = ack->transferID;
    std::optional<std::string> resolved = std::move(ack->resolvedRelativePath);
    co_await handleUploadAck(transferID, ack->chunkIndex, ack->completed, std::move(resolved));
  } else if (auto* error = std::get_if<M::TransferError>(&message.value)) {
    const std::optional<uuid> requestID = error->requestID;
    const std::optional<uuid> transferID = error->transferID;
    const std::optional<TransferErrorCode> code = error->code;
    std::string text = std::move(error->message);
    co_await handleTransferError(requestID, transferID, std::move(text), code);
  } else if (auto* start = std::get_if<M::DownloadStart>(&message.value)) {
    const uuid transferID = start->metadata.transferID;
    auto metadata = std::make_shared<FileDownloadMetadata>(std::move(start->metadata));
    // A queued step holds the session weakly. A strong reference would keep the session alive for
    // as long as the step sat in the session's own inbox.
    std::weak_ptr<ZanvoClientSession> weak = weak_from_this();
    BoundedFileInbox::Work work = [weak, metadata]() -> asio::awaitable<void> {
      auto session = weak.lock();
      if (!session) co_return;
      asio::awaitable<void> step = session->handleDownloadStart(std::move(*metadata));
      co_await session->onStrand(std::move(step));
    };
    co_await queueDownloadStep(transferID, std::move(work));
  } else if (auto* chunk = std::get_if<M::DownloadChunk>(&message.value)) {
    // A chunk that does not decode is queued as an empty optional instead of being dropped, so
    // that the worker meets it in its place in the order, under its own index.
    std::optional<Bytes> data = StrictBase64::decode(chunk->dataBase64);
    chunk->dataBase64 = {};
    co_await queueDownloadChunk(chunk->transferID, chunk->chunkIndex, std::move(data));
  }
}

asio::awaitable<void> ZanvoClientSession::queueDownloadChunk(uuid transferID, uint32_t chunkIndex,
                                                             std::optional<Bytes> data) {
  // Shared, so that the queue's copyable job moves the bytes out once.
  auto bytes = std::make_shared<std::optional<Bytes>>(std::move(data));
  std::weak_ptr<ZanvoClientSession> weak = weak_from_this();
  BoundedFileInbox::Work work = [weak, transferID, chunkIndex, bytes]() -> asio::awaitable<void> {
    auto session = weak.lock();
    if (!session) co_return;
    asio::awaitable<void> step = session->handleDownloadChunk(transferID, chunkIndex, std::move(*bytes));
    co_await session->onStrand(std::move(step));
  };
  co_await queueDownloadStep(transferID, std::move(work));
}

asio::awaitable<void> ZanvoClientSession::queueDownloadStep(uuid transferID, BoundedFileInbox::Work work) {
  // A step the inbox refuses cannot simply be skipped, since the download would then lack a chunk;
  // the refusal is handed to finish with a reason.
  const bool queued = co_await fileInbox_->enqueue(transferID, std::move(work));
  if (!queued) {
    std::optional<std::string> reason = "File receiver queue overflow";
    co_await finish(std::move(reason), true);
  }
}

asio::awaitable<void> ZanvoClientSession::handleDownloadStart(FileDownloadMetadata metadata) {
  auto self = shared_from_this();
  // Another download's last chunk is reported before this one starts.
  co_await waitForDownloadChunks();
  if (isStopped_) co_return;
  const uuid transferID = metadata.transferID;
  const bool cancelledBefore = cancelledDownloadRequestIDs_.erase(metadata.requestID) > 0;
  // Each request starts one download at most.
  const bool requested = takeOutstandingDownloadRequest(metadata.requestID);
  if (cancelledBefore || !requested) {
    if (!cancelledBefore) {
      logger_.notice("Refused a download the viewer did not ask for: {}", logPrivate(metadata.fileName));
    }
    markTransferTerminal(transferID);
    // A host that reused the ID of a running download loses that one too.
    auto worker = downloadWorker();
    co_await worker->cancel(transferID);
    C cancel = C::CancelTransfer{transferID};
    co_await sendQuietly(std::move(cancel));
    co_return;
  }
  // The request was genuine, but this transfer ID has already ended, and that outcome was settled
  // where it was marked. The start is dropped without a further event.
  if (terminalTransferIDs_.contains(transferID)) co_return;
  auto worker = downloadWorker();
  std::optional<CompletedFileDownload> completed;
  // The exception is stored and handled after the try block because C++ does not allow co_await
  // inside a catch handler. The other coroutines here that clean up after a failure use the same
  // pattern.
  std::exception_ptr failure;
  try {
    completed = co_await worker->begin(metadata);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    markTransferTerminal(transferID);
    C cancel = C::CancelTransfer{transferID};
    co_await sendQuietly(std::move(cancel));
    E failed = E::FileTransferFailed{metadata.requestID, transferID, describeFailure(failure),
                                     transferErrorCode(failure)};
    co_await deliver(std::move(failed));
    co_return;
  }
  // A stop or a cancellation may have run while begin was awaited, so both are checked again. If
  // begin already produced a finished file, nobody will be told of it and it is removed; the
  // error_code overload keeps a failed removal from throwing.
  if (isStopped_ || terminalTransferIDs_.contains(transferID)) {
    if (completed) {
      std::error_code ec;
      std::filesystem::remove(completed->fileURL, ec);
    }
    co_await worker->cancel(transferID);
    co_return;
  }
  if (!completed) {
    // No result from begin means that chunks are still to come. The name comes from the host, so
    // the event carries the form that safeDownloadFileName returns and not the raw one.
    E started = E::FileTransferProgressed{FileTransferProgress{
        transferID, safeDownloadFileName(metadata.fileName), false, 0, metadata.totalSize, false, false}};
    co_await deliver(std::move(started));
    co_return;
  }
  markTransferTerminal(transferID);
  E done = E::FileDownloadCompleted{std::move(*completed)};
  co_await deliver(std::move(done));
}

asio::awaitable<void> ZanvoClientSession::handleDownloadChunk(uuid transferID, uint32_t chunkIndex,
                                                              std::optional<Bytes> data) {
  auto self = shared_from_this();
  // Each accepted chunk gets its own task, and the member refers to the newest. With chunks 0, 1
  // and 2: chunk 0 waits on an empty task, chunk 1 is started and then waits for chunk 0's task,
  // and chunk 2 is taken up only after that wait ends.
  auto previous = std::move(downloadChunkFinisher_);
  if (!previous) previous = std::make_shared<Task>();
  if (!isStopped_ && !terminalTransferIDs_.contains(transferID)) {
    // Started before waiting, so that this chunk reaches the worker right
    // behind the one before it (tasks on one strand start in order).
    asio::awaitable<void> finishing = finishDownloadChunk(transferID, chunkIndex, std::move(data), previous);
    downloadChunkFinisher_ = std::make_shared<Task>(Task::start(strand(), std::move(finishing)));
  } else {
    // A chunk of an ended transfer is dropped, but the earlier task goes back into the member,
    // which the move above emptied. Otherwise the next chunk or start would not wait for work
    // still in progress.
    downloadChunkFinisher_ = previous;
  }
  // At most two chunks in the worker's hands: the inbox holds the rest.
  co_await previous->wait();
}

asio::awaitable<void> ZanvoClientSession::waitForDownloadChunks() {
  // A copy of the pointer, because a later chunk may replace the member while this wait is
  // suspended.
  auto last = downloadChunkFinisher_;
  if (last) co_await last->wait();
}

asio::awaitable<void> ZanvoClientSession::finishDownloadChunk(uuid transferID, uint32_t chunkIndex,
                                                              std::optional<Bytes> data, std::shared_ptr<Task> previous) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  auto worker = downloadWorker();
  ClientDownloadAssembler::Appended appended;
  std::exception_ptr failure;
  try {
    // Appending begins before the wait for the previous chunk, so the worker is kept busy while
    // reports stay in order. A failure is only stored here; reporting it at once could overtake
    // the outcome of the chunk before.
    appended = co_await worker->append(transferID, chunkIndex, std::move(data));
  } catch (...) {
    failure = std::current_exception();
  }
  // Acknowledgements and events leave in chunk order.
  co_await previous->wait();
  // Each chunk's task holds the one before it. Letting go as soon as the wait ends keeps finished
  // tasks from being held through this frame while the events below are delivered.
  previous.reset();
  if (failure) {
    // A transfer that ended meanwhile (cancelled, or a chunk before this one
    // failed) has had its outcome reported already.
    if (isStopped_ || terminalTransferIDs_.contains(transferID)) co_return;
    // Marked before anything is awaited: the next chunk's task resumes once this one ends, finds
    // the transfer ended and adds no second failure event.
    markTransferTerminal(transferID);
    co_await worker->cancel(transferID);
    C cancel = C::CancelTransfer{transferID};
    co_await sendQuietly(std::move(cancel));
    E failed = E::FileTransferFailed{std::nullopt, transferID, describeFailure(failure), transferErrorCode(failure)};
    co_await deliver(std::move(failed));
    co_return;
  }
  // For the paths on which the download is finished but the viewer will not hear of it. Without an
  // event no one learns the file's path, so the file would stay behind on disk.
  auto dropCompleted = [&appended] {
    if (!appended.completed) return;
    std::error_code ec;
    std::filesystem::remove(appended.completed->fileURL, ec);
  };
  if (isStopped_ || terminalTransferIDs_.contains(transferID)) {
    dropCompleted();
    co_return;
  }
  // Sent only after the append succeeded and the previous chunk's task ended, so the host gets a
  // credit back for a chunk that has been dealt with, not merely received.
  if (activeHello_ && activeHello_->capabilities.fileTransferCredits) {
    C ack = C::DownloadAck{transferID, chunkIndex};
    co_await sendQuietly(std::move(ack));
  }
  E progressed = E::FileTransferProgressed{appended.progress};
  co_await deliver(std::move(progressed));
  if (!appended.completed) co_return;
  // Delivering the progress event suspended this coroutine, so its state is checked once more.
  // Without an event callback the finished file has no one to take it over and is removed too.
  if (isStopped_ || terminalTransferIDs_.contains(transferID) || !eventCallback_) {
    dropCompleted();
    co_return;
  }
  markTransferTerminal(transferID);
  E done = E::FileDownloadCompleted{std::move(*appended.completed)};
  co_await deliver(std::move(done));
}

asio::awaitable<void> ZanvoClientSession::handleTransferError(std::optional<uuid> requestID,
                                                              std::optional<uuid> transferID, std::string message,
                                                              std::optional<TransferErrorCode> code) {
  // Without a transfer ID the error answers a request that never started.
  if (requestID && !transferID) takeOutstandingDownloadRequest(*requestID);
  if (transferID) {
    markTransferTerminal(*transferID);
    // The upload's record learns of the failure before anything is awaited,
    // so that its road, resuming meanwhile, reports this failure.
    std::shared_ptr<FileTransferCreditWindow> credits;
    OneShotContinuation<void>::Ptr waiter;
    if (auto upload = activeUploads_.find(*transferID); upload != activeUploads_.end()) {
      credits = upload->second.credits;
      upload->second.failedMessage = message;
      upload->second.failedCode = code;
      upload->second.failedByServer = true;
      // Moving the waiter out makes this path the only one that resumes it. With a waiter the
      // record is erased at once; without one the upload is still sending, and the record stays so
      // that ensureUploadActive or waitForUploadCompletion finds the stored message and throws it.
      waiter = std::move(upload->second.completionWaiter);
      if (waiter) activeUploads_.erase(upload);
    }
    auto worker = downloadWorker();
    co_await worker->cancel(*transferID);
    if (credits) {
      std::exception_ptr failure = std::make_exception_ptr(transferFailure(message, code));
      co_await credits->fail(failure);
    }
    if (waiter) waiter->resumeThrowing(transferFailure(message, code));
  }
  E failed = E::FileTransferFailed{requestID, transferID, std::move(message), code};
  co_await deliver(std::move(failed));
}

asio::awaitable<void> ZanvoClientSession::handleUploadAck(uuid transferID, uint32_t chunkIndex, bool completed,
                                                          std::optional<std::string> resolvedRelativePath) {
  auto upload = activeUploads_.find(transferID);
  if (upload == activeUploads_.end() || terminalTransferIDs_.contains(transferID)) co_return;
  // acknowledge suspends, and the record may be erased meanwhile. The copied pointer keeps the
  // window alive, and the record is looked up again afterwards because the old iterator may no
  // longer be valid.
  auto credits = upload->second.credits;
  co_await credits->acknowledge(chunkIndex);
  upload = activeUploads_.find(transferID);
  if (upload == activeUploads_.end() || terminalTransferIDs_.contains(transferID)) co_return;
  if (!completed) co_return;
  // Set before the events go out: isUploadActive is false from here on, so a late progress report
  // from the sending side cannot follow the committed one.
  markTransferTerminal(transferID);
  upload->second.isCompleted = true;
  // The host may have stored the file under another name. A resolved path "docs/a (1).txt" is
  // reported as "a (1).txt"; without one the requested name is used. Name and total are copied
  // because the record may be erased just below.
  const std::string name = resolvedRelativePath ? lastPathComponent(*resolvedRelativePath) : upload->second.fileName;
  const int64_t total = upload->second.totalBytes;
  OneShotContinuation<void>::Ptr waiter = std::move(upload->second.completionWaiter);
  // Without a waiter the record stays, completed, for the wait to find.
  if (waiter) activeUploads_.erase(upload);
  E committed = E::FileTransferProgressed{FileTransferProgress{transferID, name, true, total, total, true, false}};
  co_await deliver(std::move(committed));
  E uploaded = E::FileUploadCompleted{transferID, name, std::move(resolvedRelativePath)};
  co_await deliver(std::move(uploaded));
  // Resumed last, so that a caller waiting in uploadFile continues only after both completion
  // events have been delivered.
  if (waiter) waiter->resumeReturning();
}

// ---------------------------------------------------------------------------
// Uploads

asio::awaitable<void> ZanvoClientSession::uploadFile(std::filesystem::path localURL, std::string relativePath,
                                                     uuid transferID, UploadConflictPolicy conflictPolicy) {
  return onStrand(uploadFileBody(std::move(localURL), std::move(relativePath), transferID, conflictPolicy));
}

void ZanvoClientSession::ensureUploadActive(const uuid& transferID) {
  // Checked before anything else: a cancelled caller.
  if (isStopped_) throw TransportError::connectionClosed();
  auto upload = activeUploads_.find(transferID);
  // Must come before the terminal check below. handleTransferError stores the message and marks
  // the transfer terminal as well, so in the other order a failure reported by the host would
  // surface as a plain cancellation.
  if (upload != activeUploads_.end() && upload->second.failedMessage) {
    throw transferFailure(*upload->second.failedMessage, upload->second.failedCode);
  }
  if (upload == activeUploads_.end() || upload->second.isCancelled || terminalTransferIDs_.contains(transferID)) {
    throw CancellationError();
  }
}

// The form that does not throw, for deciding whether a progress event is still wanted. Unlike
// ensureUploadActive it looks at isCompleted too, so nothing is reported after the host's
// confirmation.
bool ZanvoClientSession::isUploadActive(const uuid& transferID) const {
  if (terminalTransferIDs_.contains(transferID)) return false;
  auto upload = activeUploads_.find(transferID);
  return upload != activeUploads_.end() && !upload->second.isCompleted && !upload->second.isCancelled &&
         !upload->second.failedMessage;
}

asio::awaitable<void> ZanvoClientSession::uploadFileBody(std::filesystem::path localURL, std::string relativePath,
                                                         uuid transferID, UploadConflictPolicy conflictPolicy) {
  auto self = shared_from_this();
  // Checked before a record exists, so this refusal, like the size checks below, leaves nothing to
  // clean up.
  if (isVeNCryptInterop_ || !streamIO_ || isStopped_) {
    throw FileTransferError::policyDenied("File transfer requires an active native Pellimor connection");
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(localURL, ec);
  if (ec) throw std::filesystem::filesystem_error("Cannot read the upload's attributes", localURL, ec);
  const int64_t totalSize = static_cast<int64_t>(size);
  if (totalSize > maxUploadBytes) throw FileTransferError::fileTooLarge(totalSize, maxUploadBytes);

  const std::string fileName = lastPathComponent(relativePath);
  ActiveClientUpload record;
  record.fileName = fileName;
  record.totalBytes = totalSize;
  record.credits = FileTransferCreditWindow::make(ioExecutor_, uploadWindow, timing_.fileCreditTimeout);
  // From here on the upload can be found by its ID, so a cancellation takes effect even while the
  // file is still being hashed.
  activeUploads_[transferID] = std::move(record);
  {
    // The last flag is set only in this event, which covers the hashing. runUpload reports the
    // same zero progress again without it once the start message has been sent.
    E preparing = E::FileTransferProgressed{FileTransferProgress{transferID, fileName, true, 0, totalSize, false, true}};
    co_await deliver(std::move(preparing));
  }
  // Used for failures before runUpload, when the host has not yet been told of this transfer. That
  // is why it only clears local state and sends no cancel message.
  auto forget = [this, transferID] {
    activeUploads_.erase(transferID);
    markTransferTerminal(transferID);
  };
  std::string digest;
  std::shared_ptr<FileUploadReader> reader;
  std::exception_ptr failure;
  try {
    asio::awaitable<std::string> hashing = shielded(FileTransferService::sha256Hex(localURL));
    // The hash runs to its end without the caller's cancellation: Asio's
    // forwarding of it into a body on another executor stays installed on
    // the caller's slot after the body ended, and a cancel of the upload
    // later (the user's, or a disconnect) then fired into freed memory. The
    // check right after it still ends a cancelled upload.
    auto unforwarded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    digest = co_await asio::co_spawn(decodeExecutor_, std::move(hashing), unforwarded);
    co_await throwIfCancelled();
    // A cancellation during hashing has erased the record, and a stop has set isStopped_; either
    // one throws here, before the file is opened for reading.
    ensureUploadActive(transferID);
    try {
      reader = std::make_shared<FileUploadReader>(decodeExecutor_, localURL);
    } catch (const std::system_error& e) {
      throw FileTransferError::ioFailed(e.code().message());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    forget();
    std::rethrow_exception(failure);
  }
  // The chunk count is rounded up: 65536 bytes give 1, 65537 give 2, and an empty file gives 0.
  // The integer division would lose the last partial chunk without the added uploadChunkBytes - 1.
  FileUploadMetadata metadata{transferID,
                              relativePath,
                              totalSize,
                              static_cast<uint32_t>((totalSize + uploadChunkBytes - 1) / uploadChunkBytes),
                              digest,
                              conflictPolicy,
                              uploadWindow};
  try {
    co_await runUpload(std::move(metadata), reader);
  } catch (...) {
    failure = std::current_exception();
  }
  // The reader closes on its own strand; nothing waits for it.
  std::erase_if(fileTasks_, [](const Task& task) { return !task.isRunning(); });
  // The reader is passed as a parameter, not captured. A coroutine's parameters live in its own
  // frame, while captures live in the lambda object, which is a temporary destroyed at the end of
  // this statement.
  fileTasks_.push_back(Task::start(reader->strand(), [](std::shared_ptr<FileUploadReader> r) -> asio::awaitable<void> {
    co_await r->close();
  }(reader)));
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> ZanvoClientSession::runUpload(FileUploadMetadata metadata,
                                                    std::shared_ptr<FileUploadReader> reader) {
  const uuid transferID = metadata.transferID;
  const std::string fileName = lastPathComponent(metadata.relativePath);
  const int64_t totalSize = metadata.totalSize;
  const uint32_t totalChunks = metadata.totalChunks;
  std::exception_ptr failure;
  // Declared outside the try block so that it can be cancelled on success and on failure alike. It
  // stays empty until all chunks have been sent.
  Task watchdog;
  try {
    co_await throwIfCancelled();
    ensureUploadActive(transferID);
    C start = C::UploadStart{std::move(metadata)};
    co_await sendControlMessageBody(std::move(start));
    // The host's error or a cancellation can be handled while the start message is being sent. The
    // event is then left out, and the next ensureUploadActive throws the reason.
    if (isUploadActive(transferID)) {
      E announced = E::FileTransferProgressed{FileTransferProgress{transferID, fileName, true, 0, totalSize, false, false}};
      co_await deliver(std::move(announced));
    }
    // These locals are captured by reference in the steps below. That holds because
    // sendChunksOverlapped is awaited within this scope and the steps are not used afterwards.
    int64_t sent = 0;
    // The lengths of the chunks read and not yet reported, oldest first.
    std::deque<std::size_t> lengths;
    ChunkSendSteps steps;
    steps.prepare = [this, &reader, &lengths, transferID](uint32_t index) -> asio::awaitable<Bytes> {
      co_await throwIfCancelled();
      ensureUploadActive(transferID);
      std::optional<Bytes> chunk = co_await reader->readChunk(uploadChunkBytes);
      ensureUploadActive(transferID);
      // The next chunk may be prepared before the previous one is reported as sent, so lengths
      // queue up here and are taken off in the same order. When the reader returns nothing, an
      // empty payload still goes out under this index and a length of 0 is recorded.
      lengths.push_back(chunk ? chunk->size() : 0);
      co_return ControlChunkCodec::encodeMessage(ControlChunkCodec::Case::uploadChunk, transferID, index,
                                                 chunk ? ByteView(*chunk) : ByteView());
    };
    steps.admit = [this, transferID](uint32_t) -> asio::awaitable<void> {
      co_await throwIfCancelled();
      ensureUploadActive(transferID);
      // The lookup cannot miss, since ensureUploadActive has just found the record and nothing was
      // awaited in between. The pointer is copied because the record may be erased while reserve
      // is suspended, which is also why both checks are repeated after it.
      auto credits = activeUploads_.at(transferID).credits;
      co_await credits->reserve();
      co_await throwIfCancelled();
      ensureUploadActive(transferID);
    };
    steps.send = [this](Bytes message) { return sendEncodedControl(std::move(message)); };
    steps.sent = [this, &lengths, &sent, &fileName, transferID, totalSize](uint32_t) -> asio::awaitable<void> {
      // Counted and removed even when the upload is no longer active, so that the queue stays
      // paired with the chunks; only the event is skipped. After chunks of 65536 and 100 bytes,
      // sent is 65636.
      sent += static_cast<int64_t>(lengths.front());
      lengths.pop_front();
      if (!isUploadActive(transferID)) co_return;
      E progressed = E::FileTransferProgressed{FileTransferProgress{transferID, fileName, true, sent, totalSize, false, false}};
      co_await deliver(std::move(progressed));
    };
    // A write's end is posted back to this strand, so the session's other
    // work gets its turn between chunks.
    co_await sendChunksOverlapped(totalChunks, steps);
    // Started only after the last chunk is out, so the timeout measures the wait for the host's
    // confirmation and not the time spent sending. It holds the session weakly and does not
    // prolong its life.
    watchdog = Task::start(strand(), watchUploadCompletion(weak_from_this(), transferID, timing_.uploadCompletionTimeout));
    co_await waitForUploadCompletion(transferID);
  } catch (...) {
    failure = std::current_exception();
  }
  watchdog.cancel();
  if (!failure) co_return;
  // Abort: the window wakes, and the host hears of it unless it said so itself.
  co_await asio::this_coro::reset_cancellation_state();
  bool failedByServer = false;
  if (auto upload = activeUploads_.find(transferID); upload != activeUploads_.end()) {
    auto credits = upload->second.credits;
    failedByServer = upload->second.failedByServer;
    activeUploads_.erase(upload);
    co_await credits->fail(failure);
  }
  // Read before the transfer is marked below. After cancelTransferNow the ID is already terminal
  // and the host has been told, so no second cancel goes out; after a local failure, such as a
  // read error, it is not, and the host is told here.
  const bool wasTerminal = terminalTransferIDs_.contains(transferID);
  markTransferTerminal(transferID);
  if (!wasTerminal && !failedByServer) {
    C cancel = C::CancelTransfer{transferID};
    co_await sendQuietly(std::move(cancel));
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> ZanvoClientSession::waitForUploadCompletion(uuid transferID) {
  // The outcome may have arrived while the last chunks were still being sent, when no waiter was
  // in place. It is then read from the record, which is erased as it is consumed, and the wait is
  // suspended only if nothing is settled yet.
  auto upload = activeUploads_.find(transferID);
  if (upload == activeUploads_.end()) {
    // Only a completed acknowledgement counts as success; without the record
    // the upload was cancelled or the session ended.
    if (isStopped_) throw TransportError::connectionClosed();
    throw CancellationError();
  }
  ActiveClientUpload& record = upload->second;
  if (record.isCompleted) {
    activeUploads_.erase(upload);
    co_return;
  }
  if (record.failedMessage) {
    // Built before the erase, because record refers into the map and its message is destroyed with
    // the entry.
    FileTransferError error = transferFailure(*record.failedMessage, record.failedCode);
    activeUploads_.erase(upload);
    throw error;
  }
  if (record.isCancelled) {
    activeUploads_.erase(upload);
    throw CancellationError();
  }
  std::weak_ptr<ZanvoClientSession> weak = weak_from_this();
  // Stores the waiter in the record, where the acknowledgement, error, cancellation and teardown
  // paths pick it up. If the record is gone by then, the waiter is resumed at once, since no one
  // else would ever do it.
  std::function<void(const OneShotContinuation<void>::Ptr&)> start =
      [this, transferID](const OneShotContinuation<void>::Ptr& waiter) {
        auto found = activeUploads_.find(transferID);
        if (found == activeUploads_.end()) {
          waiter->resumeThrowing(CancellationError());
          return;
        }
        found->second.completionWaiter = waiter;
      };
  // The waiting caller was cancelled: cancel the transfer, which ends the
  // wait with a cancellation error.
  std::function<void()> onCancel = [this, weak, transferID] {
    if (!weak.lock()) return;
    // This callback is not a coroutine and cannot await the cancellation, so it starts a task for
    // it. The weak pointer and the ID are passed as parameters and so live in that task's frame.
    fileTasks_.push_back(Task::start(strand(), [](std::weak_ptr<ZanvoClientSession> w, uuid t) -> asio::awaitable<void> {
      if (auto session = w.lock()) {
        asio::awaitable<void> cancel = session->cancelTransferNow(t);
        co_await session->onStrand(std::move(cancel));
      }
    }(weak, transferID)));
  };
  co_await OneShotContinuation<void>::suspend(std::move(start), std::move(onCancel));
}

asio::awaitable<void> ZanvoClientSession::watchUploadCompletion(std::weak_ptr<ZanvoClientSession> weak,
                                                                uuid transferID,
                                                                std::chrono::steady_clock::duration timeout) {
  try {
    co_await sleepFor(timeout);
  } catch (...) {
    co_return;  // the wait settled first
  }
  auto session = weak.lock();
  if (!session) co_return;
  // The timeout takes the same path as an error from the host: the waiter is resumed with the
  // failure, the credits are failed, and the viewer gets one failure event without a request ID.
  std::string message = "File receiver did not confirm completion";
  asio::awaitable<void> failure =
      session->handleTransferError(std::nullopt, transferID, std::move(message), TransferErrorCode::ioFailure);
  co_await session->onStrand(std::move(failure));
}

// ---------------------------------------------------------------------------
// Teardown

asio::awaitable<void> ZanvoClientSession::endFileTransfers(const std::optional<std::string>& reason) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // With a reason the uploads fail with an I/O error carrying that text; without one they report
  // that the connection was closed.
  const std::exception_ptr failure = reason ? std::make_exception_ptr(FileTransferError::ioFailed(*reason))
                                            : std::make_exception_ptr(TransportError::connectionClosed());
  // Taken out of the member first, because failing the credits suspends and the uploads it wakes
  // may look for their records meanwhile. The clear is needed since a moved-from map has no
  // guaranteed contents.
  auto uploads = std::move(activeUploads_);
  activeUploads_.clear();
  for (auto& [transferID, upload] : uploads) {
    markTransferTerminal(transferID);
    // An upload waiting for confirmation is woken through its waiter, one still sending through
    // its credits. Both are tried, as a record may have either.
    if (upload.completionWaiter) upload.completionWaiter->resumeThrowing(failure);
    if (upload.credits) co_await upload.credits->fail(failure);
  }
  // The inbox is closed before the worker's downloads are cancelled, so that steps still queued
  // there do not hand the worker new data afterwards.
  co_await fileInbox_->close();
  if (downloadWorker_) co_await downloadWorker_->cancelAll();
}

}  // namespace zanvo
