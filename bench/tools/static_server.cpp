// static_server: our HTTP layer alone (application, static files, server; no session gate, no rate
// limit) serving one directory, so static-file throughput can be compared with another web server
// without the per-address limit of the real program getting in the way.
//
//   static_server PORT DIR [IO_THREADS [WORKERS]]      stops on SIGINT or SIGTERM

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/shared/http/server.hpp"

int main(int argc, char** argv) {
    using namespace taviro::shared::http;
    if (argc < 3) {
        std::fprintf(stderr, "usage: static_server PORT DIR [IO_THREADS [WORKERS]]\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    App app;
    app.Static("/", argv[2]);
    ServerOptions opts;
    if (argc > 3) opts.ioThreads = static_cast<unsigned>(std::atoi(argv[3]));
    if (argc > 4) opts.workers = static_cast<unsigned>(std::atoi(argv[4]));
    Server server(app, opts);
    std::thread listener([&] {
        if (auto ok = server.Listen(argv[1]); !ok) {
            std::fprintf(stderr, "static_server: %s\n", ok.error().Message().c_str());
            std::_Exit(1);
        }
    });
    int sig = 0;
    sigwait(&signals, &sig);
    (void)server.Shutdown();
    listener.join();
    return 0;
}
