# The README's two commands, `make run` and `make test`, install what is missing first; `make help`
# lists every target.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: help run test build deps armv7 release deb sanitize fuzz bench clean

help:
	@echo 'Targets (each installs the Debian packages it needs first; run as root):'
	@echo '  run       build and run the daemon in the foreground, on this machine'"'"'s real /config and'
	@echo '            dashboard copies (README: a scratch run); status page at http://127.0.0.1:33380/'
	@echo '  test      build and run every test, with each stage'"'"'s time (what CI runs first)'
	@echo '  build     build the daemon only, in BUILD_DIR'
	@echo '  armv7     cross-build for ARMv7, every test under qemu-arm, the device test, the .deb'
	@echo '  release   amd64 release binaries and .deb; sizes of all release binaries in dist/'
	@echo '  deb       the .deb of each architecture, without the test runs (ARCH=amd64 or armhf for one)'
	@echo '  sanitize  the test suite under ASan+UBSan, then under TSan'
	@echo '  fuzz      libFuzzer runs on the seed corpora (RUNS inputs each, or MAX_TIME seconds)'
	@echo '  bench     round trips, throughput, CPU and memory beside haproxy, nginx and socat'
	@echo '  deps      install the packages the build needs'
	@echo '  clean     remove the build directories and dist/'
	@echo 'Variables:'
	@echo '  BUILD_DIR=$(BUILD_DIR)   where run, build and test build'
	@echo '  JOBS=$(JOBS)   parallel build and test jobs'
	@echo '  ARCH=amd64|armhf   deb: one architecture only'
	@echo '  RUNS=50000 MAX_TIME=0   fuzz: inputs per target, or seconds per target (RUNS=-1 MAX_TIME=3600)'

run: build
	$(BUILD_DIR)/kavrin-proxy

test:
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) ./scripts/test.sh

build: deps
	cmake --preset native -B $(BUILD_DIR) -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kavrin-proxy

# Cross-build for ARMv7, every test under qemu-arm, the static release binary on an armhf kernel, its .deb.
armv7:
	JOBS=$(JOBS) ./scripts/armv7.sh

# amd64 release binaries and .deb; sizes of all release binaries in dist/.
release:
	JOBS=$(JOBS) ./scripts/release.sh

# The .deb of each architecture (ARCH=amd64 or ARCH=armhf for one), without the test runs.
deb:
	ARCH="$(ARCH)" JOBS=$(JOBS) ./scripts/deb.sh

# The test suite under ASan+UBSan and under TSan.
sanitize:
	JOBS=$(JOBS) ./scripts/sanitize.sh

# libFuzzer smoke runs on the seed corpora (RUNS=-1 MAX_TIME=3600 for an hour each).
fuzz:
	JOBS=$(JOBS) ./scripts/fuzz.sh

# Round trips, throughput, CPU, connection setup and memory against haproxy, nginx and socat (and
# stunnel for TLS), with plain TCP and with TLS to the pool.
bench:
	JOBS=$(JOBS) ./bench/run.sh

deps:
	./scripts/install-deps.sh

clean:
	rm -rf $(BUILD_DIR) build build-* dist
