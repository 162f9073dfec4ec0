---
cidr:
- 127.0.0.1/8
database:
  velkin:
    host: 127.0.0.1
    port: 3306
    user: velkin
    pass: @dbPass@
    name: velkin
    args:
      clientFoundRows: true
      interpolateParams: true
      parseTime: true
      loc: Local
handlers:
- type: velk
  db: velkin
  remotes:
    %s: %s
logging:
  debug: true
  trace: 0
  path: /var/log/pelm
  split: 0
  keep: 0