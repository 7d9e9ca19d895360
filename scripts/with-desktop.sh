#!/usr/bin/env bash
# Runs a command inside a private desktop session: Xvfb, a session bus with the accessibility
# bus, a PulseAudio daemon with a null sink and an IBus daemon, all stopped by process id
# afterwards.
# Usage: scripts/with-desktop.sh <command> [args...]
set -uo pipefail

if [ -z "${MIVONA_IN_SESSION:-}" ]; then
  export MIVONA_IN_SESSION=1
  # The session bus starts the system's services on demand, except a keyring daemon: one
  # started that way would keep its keyring locked behind a password prompt nobody answers.
  # Tests that need the Secret Service start their own daemon, unlocked.
  MIVONA_BUS_DIR=$(mktemp -d /tmp/mivona-bus.XXXXXX)
  export MIVONA_BUS_DIR
  mkdir "$MIVONA_BUS_DIR/services"
  for service in /usr/share/dbus-1/services/*.service; do
    case "${service##*/}" in
      org.freedesktop.secrets.service | org.gnome.keyring.* | org.freedesktop.impl.portal.Secret.service) ;;
      *) ln -s "$service" "$MIVONA_BUS_DIR/services/" ;;
    esac
  done
  sed "s|<standard_session_servicedirs */>|<servicedir>$MIVONA_BUS_DIR/services</servicedir>|" \
    /usr/share/dbus-1/session.conf >"$MIVONA_BUS_DIR/session.conf"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --config-file="$MIVONA_BUS_DIR/session.conf" -- "$0" "$@"
fi

export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/mivona-session.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
export HOME="$XDG_RUNTIME_DIR/home"
mkdir -p "$HOME"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export NO_AT_BRIDGE=0 GTK_MODULES=gail:atk-bridge
# Services the session bus starts on demand (dconf, a keyring daemon) use the private home too.
dbus-update-activation-environment HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR >/dev/null 2>&1 || true
pids=()

if [ -x /usr/libexec/at-spi-bus-launcher ]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids+=($!)
fi
if command -v pulseaudio >/dev/null; then
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false \
    -L "module-native-protocol-unix" -L "module-null-sink sink_name=spk" \
    -L "module-always-sink" >"$XDG_RUNTIME_DIR/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl set-default-sink spk >/dev/null 2>&1 || true
  pactl set-default-source spk.monitor >/dev/null 2>&1 || true
fi

# The input-method daemon, with its configuration in the session's private home. GTK programs
# keep the simple input method unless a test asks for IBus (GTK_IM_MODULE=ibus).
export GTK_IM_MODULE=gtk-im-context-simple
if command -v ibus-daemon >/dev/null; then
  ibus-daemon --panel=disable --emoji-extension=disable >"$XDG_RUNTIME_DIR/ibus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    ibus address >/dev/null 2>&1 && ibus list-engine >/dev/null 2>&1 && { export MIVONA_IBUS=1; break; }
    sleep 0.1
  done
fi

"$@"
status=$?
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
rm -rf "$XDG_RUNTIME_DIR" "${MIVONA_BUS_DIR:-}"
exit $status
