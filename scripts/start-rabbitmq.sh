#!/usr/bin/env bash
# Starts RabbitMQ on loopback (AMQP 5672, no management plugin) unless it
# already answers, and waits until it is ready. Idempotent.
set -euo pipefail

export ERL_EPMD_ADDRESS=127.0.0.1
if rabbitmqctl -q status >/dev/null 2>&1; then
  exit 0
fi

mkdir -p /etc/rabbitmq
cat > /etc/rabbitmq/rabbitmq-env.conf <<'CONF'
NODE_IP_ADDRESS=127.0.0.1
NODENAME=rabbit@localhost
CONF
# Erlang's port mapper and the distribution port stay on loopback too.
export RABBITMQ_NODENAME=rabbit@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_DIST_PORT=25672
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"

rabbitmq-server -detached >/dev/null 2>&1 || true
# await_startup fails at once while the node has not yet registered with epmd.
for _ in $(seq 1 120); do
  if rabbitmqctl -q await_startup >/dev/null 2>&1; then break; fi
  sleep 1
done
# "guest" may log in from loopback only, which is all the tests use.
rabbitmqctl -q status >/dev/null
