# make run  : set up, build, serve on :8080 with ./var as the data directory
# make test : set up, build, run every test (SANITIZE=1 for ASan+UBSan)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(SANITIZE),1)
BUILD_DIR := build-sanitize
CMAKE_FLAGS += -DTASKWREN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
ifeq ($(DEBUG),1)
BUILD_DIR := build-debug
CMAKE_FLAGS += -DTASKWREN_DEBUG_BUILD=ON
endif

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p var/static
	./$(BUILD_DIR)/taskwren -port 8080 -dbpath ./var/ -fspath ./var/static

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd tests/mcp-client && npm ci --no-audit --no-fund && TASKWREN_BIN=$(CURDIR)/$(BUILD_DIR)/taskwren node --test mcp_client.test.mjs

clean:
	rm -rf build build-sanitize build-debug
