# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps armv7 release deb sanitize fuzz bench clean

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
