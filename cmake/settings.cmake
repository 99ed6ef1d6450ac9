# Values of the build that have no flag. Each one can be overridden at run
# time by the environment variable named beside it (see README).
set(TQ_CELL_KEY "TQ-cell-key-v1.1" CACHE STRING "cell-cipher key, 16 printable characters used as the key bytes (TQ_CELL_KEY)")
set(TQ_ROOT_CERT_FILE "" CACHE FILEPATH "PEM file of the trusted root certificate built in (TQ_ROOT_CERT_FILE)")
set(TQ_CA_URL "https://ca.tq.invalid/csr" CACHE STRING "certificate issuer endpoint (TQ_CA_URL)")
set(TQ_WATCHER_URL "https://releases.tq.invalid/watcher.yml" CACHE STRING "watcher description address (TQ_WATCHER_URL)")
set(TQ_ENVIRONMENTS "DEV,TEST,QA,UAT,STAGE,PROD" CACHE STRING "the six environment names certificates may carry, separated by commas (TQ_ENVIRONMENTS)")
set(TQ_INTEGRATION_SERVICE "TQ Console" CACHE STRING "name of the integration service in the renewal serial prompt (TQ_INTEGRATION_SERVICE)")
