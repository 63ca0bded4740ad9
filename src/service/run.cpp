#include "service/run.hpp"

#include <thread>

#include "backend/enroll.hpp"
#include "backend/profiles.hpp"
#include "capture/capture.hpp"
#include "measure/optimize.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"
#include "routing/assignments.hpp"
#include "routing/decision.hpp"
#include "routing/release_queue.hpp"
#include "service/cycle.hpp"
#include "service/loop.hpp"
#include "web/server.hpp"

namespace qv {

Status run(const std::string& configPath) {
  auto startup = loadConfig(configPath);
  if (!startup) return startup.error();

  Context ctx = Context::background().withCancel();
  platform::SignalWatch signals(ctx);
  auto shared = std::make_shared<ServiceShared>();
  shared->state.Platform = platform::name();

  // Activities may outlive the loop (their process ends with it), so they
  // hold the shared objects, never the loop's locals.
  std::shared_ptr<DestinationQueue> queue(shared, &shared->destinationQueue);
  if (auto st = startDestinationMonitor(ctx, queue); !st) shared->state.CaptureError = st.error().text;

  ApiDeps deps;
  deps.stateJson = [shared] { return stateReply(shared->state); };
  deps.operationLock = shared->operationLock;
  deps.configPath = configPath;
  deps.enroll = enroll;
  deps.connectAndWrite = [](const std::string& path, const Config& c) { return connectAndWrite(path, c); };
  deps.optimize = optimize;
  LocalServer server(deps, shared->serverErrors);
  server.start();

  std::thread([ctx, shared, config = *startup] { cycle(ctx, shared->state, config); }).detach();

  LoopOps ops;
  ops.cycle = cycle;
  ops.release = [](const std::string& destination, const Config& config) {
    releaseQueue().post(destination, config);
  };
  ops.startDecision = [ctx, shared, configPath](const std::string& destination) {
    // Detached: a worker waiting for operationLock or measuring must not hold
    // the loop up, and the process ends with it when the service returns.
    std::thread(decisionWorker, destination, shared->operationLock, configPath, ctx,
                std::shared_ptr<Channel<DecisionResult>>(shared, &shared->decisionResults))
        .detach();
  };
  ops.shutdownServer = [&server](SteadyClock::time_point deadline) {
    Status st = server.shutdown(deadline);
    // Releases that fell due before the signal still take their routing
    // back, and a decision stopped in a trial undoes it, within the same
    // grace; committed decisions stay.
    releaseQueue().waitIdle(deadline);
    stopRouteChanges(deadline);
    return st;
  };
  ServiceLoop loop(configPath, *startup, ctx, shared, std::move(ops));
  Status result = loop.run();

  ctx.cancel();
  signals.disarm();
  return result;
}

}  // namespace qv
