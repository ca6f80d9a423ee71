# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean

run: build
	$(BUILD_DIR)/kavrin-proxy

test:
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) ./scripts/test.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKAVRIN_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kavrin-proxy

deps:
	./scripts/install-deps.sh

clean:
	rm -rf $(BUILD_DIR)
