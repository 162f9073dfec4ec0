---
admin:
  port: 2271
  cidr:
  - 0.0.0.0/0
data_xfer: data
corda:
  ident: %s
  host: @publicHost@
  port: 6482
db_host: 127.0.0.1
db_pass: @dbPass@
token_seed: %s
logging:
  debug: false
  path: ../logs
clean_hours: 120
