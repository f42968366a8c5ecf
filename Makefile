# The two everyday commands: `make run` and `make test`. Each installs what is missing first.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: deps configure build run relay test bench test-sanitize fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/tarvik

# The project's own relay on the loopback address, plain ws:// (see README.md for TLS).
relay: build
	@$(BUILD_DIR)/tarvik-relay --listen 127.0.0.1:7655 --state $(BUILD_DIR)/relay-state

# The tests start programs that announce themselves and sync with each other: they run in a
# network namespace of their own, so none of it reaches a real network.
test: build
	@scripts/netns-run ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@scripts/netns-run sh -c 'fail=0; \
	for b in $(BENCH_DIR)/*_bench; do echo "== $$(basename $$b)"; $$b || fail=1; done; \
	for b in bench/*.mjs; do echo "== $$(basename $$b .mjs)"; TARVIK_BIN=$(BENCH_DIR)/tarvik node $$b || fail=1; done; \
	if [ $$fail -ne 0 ]; then echo "== some figures missed their targets (FAIL above)"; exit 1; fi'

# The program and the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer (g++);
# the interface tests stay with `make test`.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp \
	  scripts/netns-run ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS) -E '^(e2e_|desktop_|frontend_)'

# Every fuzz target of fuzz/ with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), each for FUZZ_SECONDS, side by side up to the machine's cores. Not part of `make test`.
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARVIK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS)

clean:
	@rm -rf $(BUILD_DIR) $(BENCH_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
