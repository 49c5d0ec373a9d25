add_gauge(tarvek)
