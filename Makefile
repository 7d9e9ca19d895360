# Two commands for a newcomer: `make run` and `make test`. Both install what is missing.
BUILD ?= build
PREFIX ?= /usr/local
PAGES := desktop/pages
NINJA := $(shell command -v ninja 2>/dev/null)

.PHONY: all deps pages build run test test-unit test-desktop test-pages bench install clean

all: build

deps:
	@bash scripts/install-deps.sh

pages: deps
	@if [ -f $(PAGES)/package.json ]; then cd $(PAGES) && npm run --silent build; fi

build: pages
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $$(nproc)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@bash scripts/test.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

# The program, its helpers and its libraries under $(PREFIX) (bin/mivona-desktop, lib/mivona).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) desktop/dist desktop/pages/dist-test
