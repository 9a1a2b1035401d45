// Handler chains that more than one test program serves.
#pragma once

#include <exception>
#include <future>
#include <string>

#include "http/Http.Server.h"

namespace kwtest {

// Answers a gigabyte in 1 MiB writes and reports "finished", or "failed" once a write throws,
// so a test can see whether a client that stops reading still holds the worker.
inline THttpChain GigabyteAnswer(std::promise<std::string>& AOutcome) {
  return THttpChain({}, [&AOutcome](THttpContext& c) {
    c.Response().SetStatus(200);
    c.Response().SetContentType("application/octet-stream");
    const std::string piece(1 << 20, 'w');
    try {
      for (int i = 0; i < 1024; ++i) c.Response().Write(piece);
      AOutcome.set_value("finished");
    } catch (const std::exception&) {
      AOutcome.set_value("failed");
      throw;
    }
  });
}

}  // namespace kwtest
