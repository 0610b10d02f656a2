# `make run` starts the service on a local stack; `make test` sets up and runs
# every test; `make ci` is what CI runs.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds each fuzz target runs: `make fuzz` and, after the corpus replay,
# `make fuzz-replay`.
FUZZ_TIME ?= 300
FUZZ_REPLAY_TIME ?= 20
# Tests (CTest name patterns) that run under ThreadSanitizer; empty runs
# every test but those of TSAN_EXCLUDE. The Kafka producer's tests stay out:
# librdkafka starts its threads with C11 thrd_create, which TSan does not
# see, and the runtime crashes in them.
TSAN_TESTS ?=
TSAN_EXCLUDE ?= Kafka

.PHONY: deps build run smoke test test-asan test-tsan fuzz-build fuzz fuzz-replay bench ci clean format

# Every target runs this; a Swagger UI fetch that failed is tried again only
# when `make deps` is asked for by name.
deps:
	@scripts/install-deps $(if $(filter deps,$(MAKECMDGOALS)),--retry-swagger-ui)

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHARESRV_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The local stack: MariaDB, Redis, the stand-ins, the Kafka mock cluster and
# the service on 127.0.0.1; prints a signed curl example; Ctrl-C stops it.
run: build
	$(BUILD)/testing/stack/sharesrv-stack

# The stack's smoke run (no terminal, bounded time), as CI runs it.
SMOKE_LIMIT ?= 300
smoke: build
	$(BUILD)/testing/stack/sharesrv-stack --smoke --smoke-limit $(SMOKE_LIMIT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The ASan/UBSan suite runs every task runtime on one thread
# (SHARESRV_TASK_THREADS) and without hand-overs of a held loop to a spare
# thread (SHARESRV_TASK_HANDOVER): a thread-blocking wait hidden on a runtime
# thread then hangs its test instead of passing unnoticed.
ASAN_TASK_THREADS ?= 1
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && SHARESRV_TASK_THREADS=$(ASAN_TASK_THREADS) SHARESRV_TASK_HANDOVER=0 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer; a race fails the test that ran into it. The
# suppressions (cmake/compat/tsan.supp) cover libprotobuf's first-use set-up
# only, which TSan misreads in the uninstrumented library.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/cmake/compat/tsan.supp $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS) $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)') \
		$(if $(TSAN_EXCLUDE),-E '$(TSAN_EXCLUDE)')

# libFuzzer targets of fuzz/<name>/ (clang 14).
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSHARESRV_FUZZ=ON -DSHARESRV_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_TIME seconds on a temporary copy of its corpus.
fuzz: fuzz-build
	scripts/fuzz run $(FUZZ_BUILD) $(FUZZ_TIME)

# Every seed corpus replayed, then each target for FUZZ_REPLAY_TIME seconds.
fuzz-replay: fuzz-build
	scripts/fuzz replay $(FUZZ_BUILD) $(FUZZ_REPLAY_TIME)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHARESRV_BENCH=ON -DSHARESRV_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

ci:
	.ci/run

# Formats every C++ file of the tree in place (clang-format, .clang-format).
format: deps
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-bench
