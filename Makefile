# make run  : set up, build the server, serve on :$(PORT) (8080) with ./var as the data directory
# make test : set up, build everything, run every test (SANITIZE=1 for ASan+UBSan)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PORT ?= 8080
CMAKE_FLAGS ?=
ifeq ($(SANITIZE),1)
BUILD_DIR := build-sanitize
CMAKE_FLAGS += -DTASKWREN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
ifeq ($(DEBUG),1)
BUILD_DIR := build-debug
CMAKE_FLAGS += -DTASKWREN_DEBUG_BUILD=ON
endif

.PHONY: setup build server run test clean

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone, without the tests and benchmarks.
server: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target taskwren

run: server
	mkdir -p var/static
	./$(BUILD_DIR)/taskwren -port $(PORT) -dbpath ./var/ -fspath ./var/static

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd tests/mcp-client && npm ci --no-audit --no-fund && TASKWREN_BIN=$(CURDIR)/$(BUILD_DIR)/taskwren node --test mcp_client.test.mjs

clean:
	rm -rf build build-sanitize build-debug
