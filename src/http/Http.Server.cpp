#include "http/Http.Server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "http/Http.Util.h"

// ---- THttpHeaders ----------------------------------------------------------------------------

const std::string* THttpHeaders::Find(std::string_view name) const {
  for (const auto& field : FFields)
    if (IEquals(field.first, name)) return &field.second;
  return nullptr;
}

std::string_view THttpHeaders::Get(std::string_view name) const {
  const std::string* value = Find(name);
  return value ? std::string_view(*value) : std::string_view();
}

void THttpHeaders::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = FFields.begin(); it != FFields.end();) {
    if (IEquals(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        it = FFields.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) Add(name, value);
}

void THttpHeaders::Add(std::string_view name, std::string_view value) {
  // Room for a usual set at once rather than growing field by field.
  if (FFields.capacity() == 0) FFields.reserve(8);
  FFields.emplace_back(std::string(name), std::string(value));
}

void THttpHeaders::Remove(std::string_view name) {
  std::erase_if(FFields, [&](const TField& field) { return IEquals(field.first, name); });
}

// ---- THttpResponse ---------------------------------------------------------------------------

namespace {

// Pieces up to this size are gathered with the head before they go to the socket.
constexpr std::size_t kGatherLimit = 64 * 1024;

bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void AppendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
std::string_view HttpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    text = HttpDate(now);
    cachedSecond = now;
  }
  return text;
}

// Reads exactly count bytes at offset; a file that ends before is an error.
void ReadFileExactly(int fd, std::uint64_t offset, char* buffer, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Reading the file failed");
    if (n == 0) throw std::runtime_error("The file ended before its size was sent");
    buffer += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
}

// Per-thread room for file bytes on their way through user space.
std::string& FileBuffer() {
  thread_local std::string buffer;
  if (buffer.size() < kGatherLimit) buffer.resize(kGatherLimit);
  return buffer;
}

}  // namespace

void IHttpTransport::SendFile(int fd, std::uint64_t offset, std::size_t count) {
  std::string& buffer = FileBuffer();
  while (count > 0) {
    const std::size_t piece = std::min(count, buffer.size());
    ReadFileExactly(fd, offset, buffer.data(), piece);
    Send(std::string_view(buffer.data(), piece));
    offset += piece;
    count -= piece;
  }
}

// The innermost writer: frames the body for the wire.
class THttpResponse::TWireWriter final : public IBodyWriter {
public:
  explicit TWireWriter(THttpResponse& AOwner) : FOwner(AOwner) {}
  void Write(std::string_view data) override { FOwner.WireWrite(data); }
  void Finish() override { FOwner.WireFinish(); }

private:
  THttpResponse& FOwner;
};

THttpResponse::THttpResponse(IHttpTransport* ATransport)
    : FTransport(ATransport), FWire(std::make_unique<TWireWriter>(*this)), FWriter(FWire.get()) {}

THttpResponse::~THttpResponse() = default;

void THttpResponse::Begin(const THttpRequest& ARequest, IHttpTransport* ATransport) {
  FTransport = ATransport;
  FStatus = 400;
  FReason.clear();
  FHeaders.Clear();
  FBeforeSend.clear();
  FWrappers.clear();
  FWriter = FWire.get();
  // Keep a buffer of ordinary size across requests, not one grown for a single large answer.
  if (FOut.capacity() > 16 * 1024) std::string().swap(FOut);
  FOut.clear();
  FHead = ARequest.IsHead();
  FVersion = ARequest.Version;
  // Connection is a token list and may come in several fields.
  bool close = false, keepAlive = false;
  for (const auto& [name, value] : ARequest.Headers.Fields()) {
    if (!IEquals(name, "Connection")) continue;
    ForEachListElement(value, [&](std::string_view token) {
      close = close || IEquals(token, "close");
      keepAlive = keepAlive || IEquals(token, "keep-alive");
    });
  }
  FClientKeepAlive = !close && (FVersion >= 11 || keepAlive);
  FKeepAlive = FClientKeepAlive;
  FHeadersSent = FEnded = FBroken = FAborted = false;
  FFraming = TFraming::None;
  FDeclaredLength = FWireBodyBytes = 0;
}

void THttpResponse::SetStatus(int AStatus, std::string AReason) {
  FStatus = AStatus;
  FReason = std::move(AReason);
}

std::string_view THttpResponse::Reason() const {
  if (!FReason.empty()) return FReason;
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(FStatus));
  return phrase == "<unknown-status>" ? std::string_view() : std::string_view(phrase);
}

void THttpResponse::SetContentLength(std::uint64_t length) {
  std::string text;
  AppendNumber(text, length);
  FHeaders.Set("Content-Length", text);
}

void THttpResponse::OnBeforeSendHeaders(TBeforeSendHeaders ACallback) {
  if (FBeforeSend.capacity() == 0) FBeforeSend.reserve(4);
  FBeforeSend.push_back(std::move(ACallback));
}

void THttpResponse::SetBodyWriter(std::unique_ptr<IBodyWriter> AWriter) {
  FWriter = AWriter.get();
  FWrappers.push_back(std::move(AWriter));
}

void THttpResponse::CheckWritable() const {
  if (FAborted) throw std::logic_error("Write after the response was given up");
  if (FEnded) throw std::logic_error("Write after the response has ended");
}

void THttpResponse::Write(std::string_view data) {
  CheckWritable();
  if (!FHeadersSent) SendHeaders();
  if (!data.empty()) FWriter->Write(data);
}

void THttpResponse::WriteFile(int fd, std::uint64_t offset, std::size_t count) {
  CheckWritable();
  if (!FHeadersSent) SendHeaders();
  if (count == 0 || FHead || FFraming == TFraming::None) return;
  // Small pieces and bytes for another writer (compression) go through the buffer; large
  // ones that reach the wire as they are go to the connection as a file.
  if (FWriter == FWire.get() && FFraming == TFraming::Length && FOut.size() + count > kGatherLimit) {
    if (FWireBodyBytes + count > FDeclaredLength) {
      FKeepAlive = false;
      throw std::logic_error("Response body longer than its Content-Length");
    }
    Flush();
    try {
      FTransport->SendFile(fd, offset, count);
    } catch (...) {
      FBroken = true;
      throw;
    }
    FWireBodyBytes += count;
    return;
  }
  std::string& buffer = FileBuffer();
  while (count > 0) {
    const std::size_t piece = std::min(count, buffer.size());
    ReadFileExactly(fd, offset, buffer.data(), piece);
    FWriter->Write(std::string_view(buffer.data(), piece));
    offset += piece;
    count -= piece;
  }
}

void THttpResponse::Send(std::string_view body) {
  SetContentLength(body.size());
  Write(body);
  End();
}

void THttpResponse::Send(std::string_view contentType, std::string_view body) {
  SetContentType(contentType);
  Send(body);
}

void THttpResponse::End() {
  if (FEnded || FAborted) return;
  if (!FHeadersSent) {
    if (!FHeaders.Has("Content-Length") && !StatusHasNoBody(FStatus) && !FHead) SetContentLength(0);
    SendHeaders();
  }
  FEnded = true;
  FWriter->Finish();
}

void THttpResponse::Reset() {
  if (FHeadersSent) throw std::logic_error("Reset after the headers were sent");
  FHeaders.Clear();
}

void THttpResponse::Release() {
  std::string().swap(FOut);
  std::string().swap(FReason);
  FHeaders = THttpHeaders();
  std::vector<TBeforeSendHeaders>().swap(FBeforeSend);
  std::vector<std::unique_ptr<IBodyWriter>>().swap(FWrappers);
  FWriter = FWire.get();
}

void THttpResponse::Abort() {
  FAborted = true;
  FKeepAlive = false;
}

void THttpResponse::SendHeaders() {
  // Inner stages registered last and see the response first.
  for (auto it = FBeforeSend.rbegin(); it != FBeforeSend.rend(); ++it) (*it)(*this);
  // The stages have had their turn; an error answer made after a refusal here goes out plain.
  FBeforeSend.clear();

  FHeaders.Remove("Transfer-Encoding");
  FHeaders.Remove("Connection");
  const std::string* length = FHeaders.Find("Content-Length");
  if (StatusHasNoBody(FStatus)) {
    FHeaders.Remove("Content-Length");
    length = nullptr;
  } else if (length) {
    // Checked before anything counts as sent, so the failure can still become an error answer.
    std::uint64_t value = 0;
    auto result = std::from_chars(length->data(), length->data() + length->size(), value);
    if (result.ec != std::errc() || result.ptr != length->data() + length->size()) {
      // Writers the stages put in front of the wire would garble that answer.
      FWrappers.clear();
      FWriter = FWire.get();
      throw std::logic_error("Bad Content-Length \"" + *length + "\"");
    }
    FDeclaredLength = value;
  }
  FHeadersSent = true;

  if (StatusHasNoBody(FStatus)) {
    FFraming = TFraming::None;
  } else if (length) {
    FFraming = TFraming::Length;
  } else if (FHead) {
    // What a GET would be sent as is unknown; a HEAD answer carries no body anyway.
    FFraming = TFraming::None;
  } else if (FVersion >= 11) {
    FFraming = TFraming::Chunked;
    FHeaders.Add("Transfer-Encoding", "chunked");
  } else {
    FFraming = TFraming::Close;
    FKeepAlive = false;
  }

  // Room for the head and a small body of known length behind it, so that neither grows the
  // buffer piece by piece.
  std::size_t room = 128;
  for (const auto& [name, value] : FHeaders.Fields()) room += name.size() + value.size() + 4;
  if (FFraming == TFraming::Length && !FHead && FDeclaredLength <= kGatherLimit) room += FDeclaredLength;
  FOut.clear();
  FOut.reserve(room);
  FOut.append("HTTP/1.1 ");
  AppendNumber(FOut, static_cast<std::uint64_t>(FStatus));
  FOut.push_back(' ');
  FOut.append(Reason());
  FOut.append("\r\n");
  for (const auto& [name, value] : FHeaders.Fields()) {
    // A line break inside a value would let whoever supplied it write headers of their own.
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n' || c == ':'; }))
      continue;
    FOut.append(name).append(": ");
    const std::size_t start = FOut.size();
    FOut.append(value);
    // Searched for first: a long value (a content security policy) is on nearly every answer.
    if (std::memchr(value.data(), '\r', value.size()) || std::memchr(value.data(), '\n', value.size()))
      std::replace_if(FOut.begin() + static_cast<std::ptrdiff_t>(start), FOut.end(),
                      [](char c) { return c == '\r' || c == '\n'; }, ' ');
    FOut.append("\r\n");
  }
  if (!FHeaders.Has("Date")) FOut.append("Date: ").append(HttpDateNow()).append("\r\n");
  // No answer is ever to be read as anything but its declared type.
  if (!FHeaders.Has("X-Content-Type-Options")) FOut.append("X-Content-Type-Options: nosniff\r\n");
  if (!FKeepAlive)
    FOut.append("Connection: close\r\n");
  else if (FVersion < 11)
    FOut.append("Connection: keep-alive\r\n");
  FOut.append("\r\n");
}

void THttpResponse::WireWrite(std::string_view data) {
  if (FFraming == TFraming::None) return;
  if (FHead) return;
  if (FFraming == TFraming::Length) {
    if (FWireBodyBytes + data.size() > FDeclaredLength) {
      // More than announced would corrupt the next response on this connection.
      FKeepAlive = false;
      throw std::logic_error("Response body longer than its Content-Length");
    }
  }
  FWireBodyBytes += data.size();
  if (FFraming == TFraming::Chunked) {
    char size[24];
    auto result = std::to_chars(size, size + sizeof size, data.size(), 16);
    FOut.append(size, result.ptr).append("\r\n");
    if (FOut.size() + data.size() + 2 <= kGatherLimit) {
      FOut.append(data).append("\r\n");
    } else {
      Flush(data);
      FOut.append("\r\n");
    }
    return;
  }
  if (FOut.size() + data.size() <= kGatherLimit)
    FOut.append(data);
  else
    Flush(data);
}

void THttpResponse::WireFinish() {
  if (FFraming == TFraming::Chunked && !FHead) FOut.append("0\r\n\r\n");
  if (FFraming == TFraming::Length && !FHead && FWireBodyBytes != FDeclaredLength) FKeepAlive = false;
  Flush();
}

void THttpResponse::Flush(std::string_view extra) {
  if (FOut.empty() && extra.empty()) return;
  if (FBroken) throw std::runtime_error("The connection is closed");
  if (!FTransport) throw std::logic_error("The response has no connection");
  try {
    FTransport->Send(FOut, extra);
  } catch (...) {
    FBroken = true;
    throw;
  }
  FOut.clear();
}

// ---- Chain -----------------------------------------------------------------------------------

void TNext::operator()(THttpContext& context) const {
  if (FIndex < FChain->FStages.size()) {
    FChain->FStages[FIndex]->ProcessRequest(context, TNext(FChain, FIndex + 1));
  } else if (FChain->FHandler) {
    FChain->FHandler(context);
  }
}

std::vector<std::string> DifferingListenerSettings(const THttpServerSettings& A, const THttpServerSettings& B) {
  const auto proxies = [](const THttpServerSettings& s) { return s.TrustedProxies ? *s.TrustedProxies : TTrustedProxies(); };
  const std::pair<const char*, bool> same[] = {
      {"MaxHeaderBytes", A.MaxHeaderBytes == B.MaxHeaderBytes},
      {"HeaderTimeout", A.HeaderTimeout == B.HeaderTimeout},
      {"IdleTimeout", A.IdleTimeout == B.IdleTimeout},
      {"BodyTimeout", A.BodyTimeout == B.BodyTimeout},
      {"MinBodyRate", A.MinBodyRate == B.MinBodyRate},
      {"BodyMemoryBudget", A.BodyMemoryBudget == B.BodyMemoryBudget},
      {"AnswerMemoryBudget", A.AnswerMemoryBudget == B.AnswerMemoryBudget},
      {"WriteTimeout", A.WriteTimeout == B.WriteTimeout},
      {"MinSendRate", A.MinSendRate == B.MinSendRate},
      {"MaxConnections", A.MaxConnections == B.MaxConnections},
      {"MaxConnectionsPerAddress", A.MaxConnectionsPerAddress == B.MaxConnectionsPerAddress},
      {"IoThreads", A.IoThreads == B.IoThreads},
      {"WorkerThreads", A.WorkerThreads == B.WorkerThreads},
      {"CountRequests", A.CountRequests == B.CountRequests},
      {"BindAddress", A.BindAddress == B.BindAddress},
      {"TrustedProxies", proxies(A) == proxies(B)},
      {"StrictTransportSecurity", A.StrictTransportSecurity == B.StrictTransportSecurity},
      {"TlsCredentials", A.TlsCredentials == B.TlsCredentials},
  };
  std::vector<std::string> names;
  for (const auto& [name, equal] : same)
    if (!equal) names.emplace_back(name);
  return names;
}
