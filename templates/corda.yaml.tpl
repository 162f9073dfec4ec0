---
port: 6482
dsn:
  pass: @dbPass@
  user: corda
  name: corda
user_mgr:
  dev_auth: @devAuth@
  routes:
    usermgr: /api/new/users
id_mgr:
  0: @dbPass@
  1: @idKey1@
  255: @dbPass@
cidr:
- 0.0.0.0/0
upload_cfg:
  limit: 104857600
  queue: /opt/morrowdale/corda/data/upload/queue
  store: /opt/morrowdale/corda/data/upload
logging:
  debug: true
  path: ../logs
gui_path: /opt/morrowdale/corda/ui
token_seed: %s
dnload: http://@publicHost@:6482
erp:
  addr: http://@erpHost@
  user: @erpUser@
  pass: @erpPass@
pelm:
  env: stable
  host: tarvo
